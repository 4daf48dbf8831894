// The two arm poses: the relaxed pose with its slow sway (the default avatars) and the auto-arm
// pose that aims the arms of a user's own model down, outward and toward the camera.

import type { VRM, VRMHumanBoneName } from "@pixiv/three-vrm";
import { type Camera, Euler, type Object3D, Quaternion, Vector3 } from "three";

import type { RelaxBase, RelaxBones, RelaxKey, ViewerState } from "../viewer/viewer_state";
import { type AxisSign, mirrorSign } from "./model_axes";
import { armSmoothingBase, clampTo, smoothingFactor } from "./smoothing";

// Read afresh at every use, so a slider acts at the next frame.
export interface ArmPreferences {
  relaxWeight(): number;
  forwardValue(): number;
  outwardValue(): number;
}

interface RelaxRow {
  key: RelaxKey;
  bone: VRMHumanBoneName;
  // +1 for the left bone, -1 for the right one: the right side mirrors every roll.
  side: 1 | -1;
  baseX: number;
  baseZ: number;
  // Sway offsets: X = swayXw * w + swayXs1 * s1 + swayXs2 * s2, Z = side * (swayZw * w + swayZs1 * s1).
  swayXw: number;
  swayXs1: number;
  swayXs2: number;
  swayZw: number;
  swayZs1: number;
}

const pair = (
  left: RelaxKey,
  right: RelaxKey,
  leftBone: VRMHumanBoneName,
  rightBone: VRMHumanBoneName,
  values: Omit<RelaxRow, "key" | "bone" | "side">,
): RelaxRow[] => [
  { key: left, bone: leftBone, side: 1, ...values },
  { key: right, bone: rightBone, side: -1, ...values },
];

export const relaxRows: readonly RelaxRow[] = [
  ...pair("lShoulder", "rShoulder", "leftShoulder", "rightShoulder", {
    baseX: 0,
    baseZ: 0.25,
    swayXw: 0.02,
    swayXs1: 0,
    swayXs2: 0,
    swayZw: 0.06,
    swayZs1: 1,
  }),
  ...pair("lUpper", "rUpper", "leftUpperArm", "rightUpperArm", {
    baseX: 0.12,
    baseZ: 0.75,
    swayXw: 0.03,
    swayXs1: 1,
    swayXs2: 0,
    swayZw: 0.04,
    swayZs1: 0,
  }),
  ...pair("lLower", "rLower", "leftLowerArm", "rightLowerArm", {
    baseX: 0.16,
    baseZ: 0.18,
    swayXw: 0,
    swayXs1: 0,
    swayXs2: 1,
    swayZw: 0.02,
    swayZs1: 0,
  }),
  ...pair("lHand", "rHand", "leftHand", "rightHand", {
    baseX: 0.04,
    baseZ: 0.05,
    swayXw: 0,
    swayXs1: 0,
    swayXs2: 0.6,
    swayZw: 0.01,
    swayZs1: 0,
  }),
];

export const swayScale = 1;

// Allocated once with the viewer: the per-frame arm steps create no objects.
export interface ArmScratch {
  euler: Euler;
  offset: Quaternion;
  target: Quaternion;
  rootQuaternion: Quaternion;
  rootPosition: Vector3;
  cameraPosition: Vector3;
  forward: Vector3;
  side: Vector3;
  toCamera: Vector3;
  leftUpperTarget: Vector3;
  rightUpperTarget: Vector3;
  leftLowerTarget: Vector3;
  rightLowerTarget: Vector3;
  bonePosition: Vector3;
  childPosition: Vector3;
  pointing: Vector3;
  turn: Quaternion;
  parentQuaternion: Quaternion;
  boneQuaternion: Quaternion;
  wanted: Quaternion;
  shares: AutoArmShares;
}

export function createArmScratch(): ArmScratch {
  return {
    euler: new Euler(),
    offset: new Quaternion(),
    target: new Quaternion(),
    rootQuaternion: new Quaternion(),
    rootPosition: new Vector3(),
    cameraPosition: new Vector3(),
    forward: new Vector3(),
    side: new Vector3(),
    toCamera: new Vector3(),
    leftUpperTarget: new Vector3(),
    rightUpperTarget: new Vector3(),
    leftLowerTarget: new Vector3(),
    rightLowerTarget: new Vector3(),
    bonePosition: new Vector3(),
    childPosition: new Vector3(),
    pointing: new Vector3(),
    turn: new Quaternion(),
    parentQuaternion: new Quaternion(),
    boneQuaternion: new Quaternion(),
    wanted: new Quaternion(),
    shares: { out: 0, fw: 0, outLower: 0, fwLower: 0, minSide: 0 },
  };
}

function normalizedOrRaw(vrm: VRM, name: VRMHumanBoneName): Object3D | null {
  return vrm.humanoid.getNormalizedBoneNode(name) ?? vrm.humanoid.getRawBoneNode(name) ?? null;
}

export function applyRelaxPose(state: ViewerState, vrm: VRM, prefs: ArmPreferences): void {
  const weight = prefs.relaxWeight();
  if (weight <= 0) {
    state.relaxBones = null;
    state.relaxBase = null;
    state.autoArmActive = false;
    return;
  }
  if (state.isCustomModel) {
    state.autoArmActive = true;
    state.relaxBones = null;
    state.relaxBase = null;
    return;
  }
  state.autoArmActive = false;
  const humanoid = vrm.humanoid;
  const complete = relaxRows.every((row) => humanoid.getNormalizedBoneNode(row.bone) !== null);
  try {
    if (complete) {
      humanoid.resetNormalizedPose();
    } else {
      humanoid.resetRawPose();
    }
  } catch {
    // An odd rig keeps its current pose; the arms are still set below.
  }
  // Without the full arm chain the shoulders' share has to come from the remaining bones.
  const k = complete ? 1 : 1.8;
  const sign = mirrorSign(vrm);
  const bones = {} as RelaxBones;
  const base = {} as RelaxBase;
  for (const row of relaxRows) {
    const node = normalizedOrRaw(vrm, row.bone);
    bones[row.key] = node;
    if (!node) {
      base[row.key] = new Quaternion();
      continue;
    }
    node.rotation.set(
      sign * row.baseX * weight * k,
      0,
      sign * row.side * row.baseZ * weight * k,
      "XYZ",
    );
    base[row.key] = node.quaternion.clone();
  }
  state.relaxBones = bones;
  state.relaxBase = base;
  try {
    humanoid.update();
  } catch {
    // The pose reaches the model at the next frame's update instead.
  }
}

// One frame of the slow sway around the relaxed pose.
export function applyRelaxSway(
  state: ViewerState,
  vrm: VRM,
  dt: number,
  t: number,
  amplitude: number,
  prefs: ArmPreferences,
  scratch: ArmScratch,
): void {
  const bones = state.relaxBones;
  const base = state.relaxBase;
  const w = prefs.relaxWeight();
  if (!bones || !base || w <= 0) {
    return;
  }
  const g = smoothingFactor(armSmoothingBase, dt);
  const s1 = Math.sin(0.9 * t) * 0.08 * amplitude * w * swayScale;
  const s2 = Math.sin(1.1 * t + 0.6) * 0.05 * amplitude * w * swayScale;
  const sign = mirrorSign(vrm);
  for (const row of relaxRows) {
    const node = bones[row.key];
    if (!node) {
      continue;
    }
    const x = row.swayXw * w + row.swayXs1 * s1 + row.swayXs2 * s2;
    const z = row.side * (row.swayZw * w + row.swayZs1 * s1);
    scratch.offset.setFromEuler(scratch.euler.set(sign * x, 0, sign * z, "XYZ"));
    scratch.target.copy(base[row.key]).multiply(scratch.offset);
    node.quaternion.slerp(scratch.target, g);
  }
}

// Turns `bone` part of the way so that the direction to `child` becomes `direction` (a unit
// vector in world space).
export function aimBoneAt(
  bone: Object3D | null,
  child: Object3D | null,
  direction: Vector3,
  factor: number,
  scratch: ArmScratch,
): void {
  if (!bone || !child || !bone.parent) {
    return;
  }
  const pointing = child
    .getWorldPosition(scratch.childPosition)
    .sub(bone.getWorldPosition(scratch.bonePosition));
  if (pointing.lengthSq() < 1e-8) {
    return;
  }
  scratch.pointing.copy(pointing).normalize();
  scratch.turn.setFromUnitVectors(scratch.pointing, direction);
  bone.parent.getWorldQuaternion(scratch.parentQuaternion);
  bone.getWorldQuaternion(scratch.boneQuaternion);
  scratch.wanted
    .copy(scratch.parentQuaternion)
    .invert()
    .multiply(scratch.turn)
    .multiply(scratch.boneQuaternion);
  bone.quaternion.slerp(scratch.wanted, clampTo(factor, 0, 1));
}

export interface AutoArmShares {
  out: number;
  fw: number;
  outLower: number;
  fwLower: number;
  minSide: number;
}

export function autoArmShares(
  forward: number,
  outward: number,
  into: AutoArmShares,
): AutoArmShares {
  const o = clampTo(outward, -3, 3);
  into.out = clampTo(o, 0, 1.4);
  into.fw = clampTo(forward, 0, 0.6);
  into.outLower = 0.45 * into.out;
  into.fwLower = 0.55 * into.fw;
  into.minSide = clampTo(0.05 + 0.05 * o, 0, 0.15);
  return into;
}

// down + s * outShare * side + fwShare * toCamera, then kept a little toward the camera and at
// least minSide toward its own side.
export function armTarget(
  out: Vector3,
  s: number,
  outShare: number,
  fwShare: number,
  minSide: number,
  side: Vector3,
  toCamera: Vector3,
): Vector3 {
  out
    .set(0, -1, 0)
    .addScaledVector(side, s * outShare)
    .addScaledVector(toCamera, fwShare)
    .normalize();
  const towardCamera = out.dot(toCamera);
  if (towardCamera < 0.03) {
    out.addScaledVector(toCamera, 0.03 - towardCamera);
  }
  const sideways = s * out.dot(side);
  if (sideways < minSide) {
    out.addScaledVector(side, s * (minSide - sideways));
  }
  return out.normalize();
}

export function applyAutoArmPose(
  vrm: VRM,
  dt: number,
  camera: Camera,
  prefs: ArmPreferences,
  scratch: ArmScratch,
): void {
  const weight = prefs.relaxWeight();
  if (weight <= 0) {
    return;
  }
  const f = smoothingFactor(armSmoothingBase, dt) * weight;
  const leftUpper = normalizedOrRaw(vrm, "leftUpperArm");
  const leftLower = normalizedOrRaw(vrm, "leftLowerArm");
  const leftHand = normalizedOrRaw(vrm, "leftHand");
  const rightUpper = normalizedOrRaw(vrm, "rightUpperArm");
  const rightLower = normalizedOrRaw(vrm, "rightLowerArm");
  const rightHand = normalizedOrRaw(vrm, "rightHand");

  const root = vrm.scene;
  const q = root.getWorldQuaternion(scratch.rootQuaternion);
  const forward = scratch.forward.set(0, 0, 1).applyQuaternion(q).normalize();
  const side = scratch.side.set(1, 0, 0).applyQuaternion(q).normalize();
  const toCamera = camera
    .getWorldPosition(scratch.cameraPosition)
    .sub(root.getWorldPosition(scratch.rootPosition))
    .setY(0);
  if (toCamera.lengthSq() < 1e-6) {
    toCamera.copy(forward);
  } else {
    toCamera.normalize();
  }

  const shares = autoArmShares(prefs.forwardValue(), prefs.outwardValue(), scratch.shares);
  const sign: AxisSign = mirrorSign(vrm);
  // The left arm lies along the model's -X on a VRM 0.x model, along +X on a VRM 1.0 one.
  const leftS = -1 * sign;
  const rightS = 1 * sign;
  const { out, fw, outLower, fwLower, minSide } = shares;
  armTarget(scratch.leftUpperTarget, leftS, out, fw, minSide, side, toCamera);
  armTarget(scratch.rightUpperTarget, rightS, out, fw, minSide, side, toCamera);
  armTarget(scratch.leftLowerTarget, leftS, outLower, fwLower, minSide, side, toCamera);
  armTarget(scratch.rightLowerTarget, rightS, outLower, fwLower, minSide, side, toCamera);

  aimBoneAt(leftUpper, leftLower, scratch.leftUpperTarget, f, scratch);
  aimBoneAt(rightUpper, rightLower, scratch.rightUpperTarget, f, scratch);
  if (leftLower && leftHand) {
    aimBoneAt(leftLower, leftHand, scratch.leftLowerTarget, 0.18 * f, scratch);
  }
  if (rightLower && rightHand) {
    aimBoneAt(rightLower, rightHand, scratch.rightLowerTarget, 0.18 * f, scratch);
  }
}
