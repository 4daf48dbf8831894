// The humanoid skeleton in the +Z-facing frame (metres, +Y up, the character's left along +X).
// Every bone has an identity rest rotation, so the rest pose is the T-pose the formats expect.
// The head's bones (head, eyes, hair) are given in the head's design frame and placed with it.

import { DESIGN_HEAD_CENTER, HEAD_BONE, place_head } from './head_placement.js';

export const HEAD_CENTER = DESIGN_HEAD_CENTER;
const CY = HEAD_CENTER[1];

// Heights and reaches of the body (metres), which the body's surfaces follow too. A slim
// figure about six heads tall: the shoulders narrow, the arms long enough to reach the thighs.
export const BODY = {
  hips: 0.75,
  spine: 0.85,
  chest: 0.97,
  neck: 1.12,
  shoulder: [0.02, 1.1],
  upperArm: [0.085, 1.095],
  lowerArm: [0.275, 1.095],
  hand: [0.445, 1.095],
  upperLeg: [0.06, 0.72],
  lowerLeg: [0.06, 0.37],
  foot: [0.06, 0.06],
};

const side_bones = (side, sign) => [
  [`${side}Shoulder`, 'chest', [BODY.shoulder[0] * sign, BODY.shoulder[1], 0]],
  [`${side}UpperArm`, `${side}Shoulder`, [BODY.upperArm[0] * sign, BODY.upperArm[1], 0]],
  [`${side}LowerArm`, `${side}UpperArm`, [BODY.lowerArm[0] * sign, BODY.lowerArm[1], 0]],
  [`${side}Hand`, `${side}LowerArm`, [BODY.hand[0] * sign, BODY.hand[1], 0]],
  [`${side}UpperLeg`, 'hips', [BODY.upperLeg[0] * sign, BODY.upperLeg[1], 0]],
  [`${side}LowerLeg`, `${side}UpperLeg`, [BODY.lowerLeg[0] * sign, BODY.lowerLeg[1], 0]],
  [`${side}Foot`, `${side}LowerLeg`, [BODY.foot[0] * sign, BODY.foot[1], 0]],
  [`${side}Eye`, 'head', place_head([0.07 * sign, CY - 0.035, 0.13])],
];

// Hair strands that swing as spring bones, in the head's design frame; the last joint of each
// chain is its tail.
export const HAIR_CHAINS = [
  {
    name: 'HairLockLeft',
    joints: [
      [0.163, CY + 0.03, 0.072],
      [0.174, CY - 0.05, 0.084],
      [0.178, CY - 0.125, 0.08],
      [0.172, CY - 0.19, 0.07],
    ],
  },
  {
    name: 'HairLockRight',
    joints: [
      [-0.163, CY + 0.03, 0.072],
      [-0.174, CY - 0.05, 0.084],
      [-0.178, CY - 0.125, 0.08],
      [-0.172, CY - 0.19, 0.07],
    ],
  },
  {
    name: 'HairAhoge',
    joints: [
      [0, CY + 0.166, 0.02],
      [0, CY + 0.19, 0.038],
      [0, CY + 0.2, 0.064],
    ],
  },
];

export function build_skeleton() {
  const list = [
    ['hips', null, [0, BODY.hips, 0]],
    ['spine', 'hips', [0, BODY.spine, 0]],
    ['chest', 'spine', [0, BODY.chest, 0]],
    ['neck', 'chest', [0, BODY.neck, 0]],
    ['head', 'neck', HEAD_BONE],
    ...side_bones('left', 1),
    ...side_bones('right', -1),
  ];
  for (const chain of HAIR_CHAINS) {
    chain.joints.forEach((p, i) => {
      list.push([`${chain.name}${i}`, i === 0 ? 'head' : `${chain.name}${i - 1}`, place_head(p)]);
    });
  }
  return list.map(([name, parent, position]) => ({ name, parent, position }));
}

// The bones that carry humanoid roles (all but the hair joints), in a stable order.
export const HUMANOID_BONES = [
  'hips', 'spine', 'chest', 'neck', 'head', 'leftEye', 'rightEye',
  'leftShoulder', 'leftUpperArm', 'leftLowerArm', 'leftHand',
  'rightShoulder', 'rightUpperArm', 'rightLowerArm', 'rightHand',
  'leftUpperLeg', 'leftLowerLeg', 'leftFoot',
  'rightUpperLeg', 'rightLowerLeg', 'rightFoot',
];
