// The humanoid skeleton in the +Z-facing frame (metres, +Y up, the character's left along +X).
// Every bone has an identity rest rotation, so the rest pose is the T-pose the formats expect.

export const HEAD_CENTER = [0, 0.97, 0];
const CY = HEAD_CENTER[1];

const side_bones = (side, sign) => [
  [`${side}Shoulder`, 'chest', [0.025 * sign, 0.775, 0]],
  [`${side}UpperArm`, `${side}Shoulder`, [0.09 * sign, 0.775, 0]],
  [`${side}LowerArm`, `${side}UpperArm`, [0.215 * sign, 0.775, 0]],
  [`${side}Hand`, `${side}LowerArm`, [0.33 * sign, 0.775, 0]],
  [`${side}UpperLeg`, 'hips', [0.062 * sign, 0.49, 0]],
  [`${side}LowerLeg`, `${side}UpperLeg`, [0.062 * sign, 0.275, 0]],
  [`${side}Foot`, `${side}LowerLeg`, [0.062 * sign, 0.06, 0]],
  [`${side}Eye`, 'head', [0.07 * sign, CY - 0.035, 0.13]],
];

// Hair strands that swing as spring bones; the last joint of each chain is its tail.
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
    ['hips', null, [0, 0.52, 0]],
    ['spine', 'hips', [0, 0.6, 0]],
    ['chest', 'spine', [0, 0.7, 0]],
    ['neck', 'chest', [0, 0.815, 0]],
    ['head', 'neck', [0, CY - 0.058, 0]],
    ...side_bones('left', 1),
    ...side_bones('right', -1),
  ];
  for (const chain of HAIR_CHAINS) {
    chain.joints.forEach((p, i) => {
      list.push([`${chain.name}${i}`, i === 0 ? 'head' : `${chain.name}${i - 1}`, p]);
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
