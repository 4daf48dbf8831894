import type { VRM, VRMHumanBoneName } from "@pixiv/three-vrm";
import { Euler, Object3D, Quaternion, Vector3 } from "three";
import { describe, expect, it } from "vitest";

import {
  aimBoneAt,
  applyAutoArmPose,
  applyRelaxPose,
  applyRelaxSway,
  autoArmShares,
  createArmScratch,
} from "../src/animation/arms";
import { makeRig, type Rig } from "./fixtures/animation_rig";

const armBones: VRMHumanBoneName[] = [
  "leftShoulder",
  "rightShoulder",
  "leftUpperArm",
  "rightUpperArm",
  "leftLowerArm",
  "rightLowerArm",
  "leftHand",
  "rightHand",
];

function euler(vrm: VRM, bone: VRMHumanBoneName): [number, number, number] {
  const node = vrm.humanoid.getNormalizedBoneNode(bone)!;
  const e = new Euler().setFromQuaternion(node.quaternion, "XYZ");
  // "+ 0" turns -0 into 0.
  return [Number(e.x.toFixed(4)) + 0, Number(e.y.toFixed(4)) + 0, Number(e.z.toFixed(4)) + 0];
}

function armPose(vrm: VRM): Record<string, [number, number, number]> {
  return Object.fromEntries(
    armBones
      .filter((bone) => vrm.humanoid.getNormalizedBoneNode(bone))
      .map((bone) => [bone, euler(vrm, bone)]),
  );
}

function relax(rig: Rig, weight = 1): void {
  rig.prefs.relaxWeight = weight;
  applyRelaxPose(rig.state, rig.vrm, rig.ctx.prefs);
}

// Where a raw bone points in the world, after the humanoid has copied the normalized pose.
function rawDirection(vrm: VRM, from: VRMHumanBoneName, to: VRMHumanBoneName): Vector3 {
  vrm.humanoid.update();
  vrm.scene.updateMatrixWorld(true);
  const a = vrm.humanoid.getRawBoneNode(from)!.getWorldPosition(new Vector3());
  const b = vrm.humanoid.getRawBoneNode(to)!.getWorldPosition(new Vector3());
  return b.sub(a).normalize();
}

describe("the relax pose", () => {
  it("sets the table's rotations at weight 1 on a VRM 0.x model, + Z on the left, - Z on the right", async () => {
    const rig = await makeRig({ version: "0" });
    relax(rig);
    expect(armPose(rig.vrm)).toEqual({
      leftShoulder: [0, 0, 0.25],
      rightShoulder: [0, 0, -0.25],
      leftUpperArm: [0.12, 0, 0.75],
      rightUpperArm: [0.12, 0, -0.75],
      leftLowerArm: [0.16, 0, 0.18],
      rightLowerArm: [0.16, 0, -0.18],
      leftHand: [0.04, 0, 0.05],
      rightHand: [0.04, 0, -0.05],
    });
    expect(rig.state.autoArmActive).toBe(false);
    for (const [key, node] of Object.entries(rig.state.relaxBones ?? {})) {
      expect(node, key).not.toBeNull();
      expect(
        rig.state.relaxBase?.[key as keyof typeof rig.state.relaxBase].equals(node!.quaternion),
      ).toBe(true);
    }
  });

  it("halves every rotation at weight 0.5", async () => {
    const rig = await makeRig({ version: "0" });
    relax(rig, 0.5);
    const pose = armPose(rig.vrm);
    expect(pose.leftUpperArm).toEqual([0.06, 0, 0.375]);
    expect(pose.rightShoulder).toEqual([0, 0, -0.125]);
  });

  it("turns 1.8 times as far, from the raw rest pose, without shoulder bones", async () => {
    const rig = await makeRig({ version: "0", withShoulders: false });
    rig.vrm.humanoid.getRawBoneNode("head")!.rotation.set(0.3, 0, 0);
    relax(rig);
    expect(armPose(rig.vrm).leftUpperArm).toEqual([0.216, 0, 1.35]);
    expect(armPose(rig.vrm).rightUpperArm).toEqual([0.216, 0, -1.35]);
    expect(rig.vrm.humanoid.getRawBoneNode("head")!.rotation.x).toBeCloseTo(0, 9);
    expect(rig.state.relaxBones?.lShoulder).toBeNull();
    expect(rig.state.relaxBase?.lShoulder.equals(new Quaternion())).toBe(true);
  });

  it("leaves the arms as they are, and no mode, at weight 0", async () => {
    const rig = await makeRig({ version: "0" });
    relax(rig);
    rig.state.autoArmActive = true;
    const before = armPose(rig.vrm);
    relax(rig, 0);
    expect(armPose(rig.vrm)).toEqual(before);
    expect(rig.state.relaxBones).toBeNull();
    expect(rig.state.relaxBase).toBeNull();
    expect(rig.state.autoArmActive).toBe(false);
  });

  it("switches the auto-arm pose on for the user's own model and touches no bone", async () => {
    const rig = await makeRig({ version: "0" });
    rig.state.isCustomModel = true;
    relax(rig);
    expect(rig.state.autoArmActive).toBe(true);
    expect(rig.state.relaxBones).toBeNull();
    expect(armPose(rig.vrm).leftUpperArm).toEqual([0, 0, 0]);
  });

  it.each([
    ["VRM 0.x", "0" as const],
    ["VRM 1.0", "1" as const],
  ])("lowers both arms and swings them a little forward on a %s model", async (_name, version) => {
    // Turned to face the camera (+Z), as each version is shown by default.
    const rig = await makeRig({ version }, version === "0" ? Math.PI : 0);
    relax(rig);
    for (const side of ["left", "right"] as const) {
      const arm = rawDirection(rig.vrm, `${side}UpperArm`, `${side}LowerArm`);
      expect(arm.y, side).toBeLessThan(-0.6);
      // Still away from the body: the left arm to the figure's left (+X in the world here).
      expect(Math.sign(arm.x), side).toBe(side === "left" ? 1 : -1);
      const forearm = rawDirection(rig.vrm, `${side}LowerArm`, `${side}Hand`);
      expect(forearm.z, side).toBeGreaterThan(0);
    }
  });
});

describe("the relax sway", () => {
  const settled = 60;

  async function swayed(weight: number, t: number): Promise<Rig> {
    const rig = await makeRig({ version: "0" });
    relax(rig, weight);
    applyRelaxSway(rig.state, rig.vrm, settled, t, 1, rig.ctx.prefs, rig.ctx.arms);
    return rig;
  }

  // The sway's own turn of each bone, on top of its relax base.
  function offset(rig: Rig, key: keyof NonNullable<Rig["state"]["relaxBase"]>): Euler {
    const base = rig.state.relaxBase![key];
    const node = rig.state.relaxBones![key]!;
    return new Euler().setFromQuaternion(base.clone().invert().multiply(node.quaternion), "XYZ");
  }

  it("halves every offset and both waves at weight 0.5", async () => {
    const t = 1.234;
    const [full, half] = [await swayed(1, t), await swayed(0.5, t)];
    for (const key of ["lShoulder", "rUpper", "lLower", "rHand"] as const) {
      expect(offset(half, key).x).toBeCloseTo(offset(full, key).x / 2, 6);
      expect(offset(half, key).z).toBeCloseTo(offset(full, key).z / 2, 6);
    }
    expect(offset(full, "lUpper").x).toBeCloseTo(0.03 + Math.sin(0.9 * t) * 0.08, 6);
    expect(offset(full, "lHand").x).toBeCloseTo(0.6 * Math.sin(1.1 * t + 0.6) * 0.05, 6);
  });

  it("moves the shoulders in mirror and the upper arms, lower arms and hands together", async () => {
    const rig = await swayed(1, Math.PI / 1.8);
    expect(offset(rig, "lShoulder").z).toBeCloseTo(0.06 + 0.08, 6);
    expect(offset(rig, "rShoulder").z).toBeCloseTo(-(0.06 + 0.08), 6);
    expect(offset(rig, "lUpper").x).toBeCloseTo(offset(rig, "rUpper").x, 9);
    expect(offset(rig, "lLower").x).toBeCloseTo(offset(rig, "rLower").x, 9);
  });

  it("moves by the time-based factor, nothing in a frame of dt 0", async () => {
    const rig = await makeRig({ version: "0" });
    relax(rig);
    const node = rig.state.relaxBones!.lUpper!;
    const before = node.quaternion.clone();
    applyRelaxSway(rig.state, rig.vrm, 0, 1, 1, rig.ctx.prefs, rig.ctx.arms);
    expect(node.quaternion.equals(before)).toBe(true);
  });
});

describe("the auto-arm pose", () => {
  async function customRig(version: "0" | "1", turn: number): Promise<Rig> {
    const rig = await makeRig({ version }, turn);
    rig.state.isCustomModel = true;
    relax(rig);
    return rig;
  }

  function steps(rig: Rig, count: number, dt = 1 / 60): void {
    for (let i = 0; i < count; i += 1) {
      applyAutoArmPose(rig.vrm, dt, rig.camera, rig.ctx.prefs, rig.ctx.arms);
    }
  }

  function normalizedDirection(rig: Rig, from: VRMHumanBoneName, to: VRMHumanBoneName): Vector3 {
    const humanoid = rig.vrm.humanoid;
    const a = humanoid.getNormalizedBoneNode(from)!.getWorldPosition(new Vector3());
    return humanoid.getNormalizedBoneNode(to)!.getWorldPosition(new Vector3()).sub(a).normalize();
  }

  it.each([
    ["a VRM 0.x model turned to the camera", "0" as const, Math.PI],
    ["a VRM 1.0 model facing the camera", "1" as const, 0],
  ])("aims the arms down, outward and toward the camera on %s", async (_name, version, turn) => {
    const rig = await customRig(version, turn);
    steps(rig, 600);
    for (const side of ["left", "right"] as const) {
      const upper = normalizedDirection(rig, `${side}UpperArm`, `${side}LowerArm`);
      expect(upper.y, side).toBeLessThan(-0.8);
      expect(upper.z, side).toBeGreaterThan(0.05);
      expect(Math.sign(upper.x), side).toBe(side === "left" ? 1 : -1);
    }
  });

  it("settles in the same pose at weight 0.2 as at 1, more slowly", async () => {
    const [slow, fast] = [await customRig("0", Math.PI), await customRig("0", Math.PI)];
    slow.prefs.relaxWeight = 0.2;
    steps(slow, 1);
    steps(fast, 1);
    const firstSlow = normalizedDirection(slow, "leftUpperArm", "leftLowerArm");
    const firstFast = normalizedDirection(fast, "leftUpperArm", "leftLowerArm");
    expect(firstSlow.y).toBeGreaterThan(firstFast.y);
    steps(slow, 3000);
    steps(fast, 3000);
    const restSlow = normalizedDirection(slow, "leftUpperArm", "leftLowerArm");
    const restFast = normalizedDirection(fast, "leftUpperArm", "leftLowerArm");
    expect(restSlow.distanceTo(restFast)).toBeLessThan(1e-4);
  });

  it("does nothing at weight 0", async () => {
    const rig = await customRig("0", Math.PI);
    rig.prefs.relaxWeight = 0;
    steps(rig, 10);
    expect(armPose(rig.vrm).leftUpperArm).toEqual([0, 0, 0]);
  });

  it("turns toward the root's forward axis when the camera stands straight above", async () => {
    const rig = await customRig("1", 0);
    rig.camera.position.set(0, 5, 0);
    rig.camera.updateMatrixWorld(true);
    steps(rig, 600);
    expect(normalizedDirection(rig, "leftUpperArm", "leftLowerArm").z).toBeGreaterThan(0.05);
  });

  it.each([
    [
      "the defaults",
      0.18,
      0.22,
      { out: 0.22, fw: 0.18, outLower: 0.099, fwLower: 0.099, minSide: 0.061 },
    ],
    [
      "outward -3: no push, minSide 0",
      0.18,
      -3,
      { out: 0, fw: 0.18, outLower: 0, fwLower: 0.099, minSide: 0 },
    ],
    ["outward -1 as -3", 0.18, -1, { out: 0, fw: 0.18, outLower: 0, fwLower: 0.099, minSide: 0 }],
    [
      "outward 3: push 1.4, minSide 0.15",
      0.18,
      3,
      { out: 1.4, fw: 0.18, outLower: 0.63, fwLower: 0.099, minSide: 0.15 },
    ],
    [
      "forward 1: share 0.6",
      1,
      0.22,
      { out: 0.22, fw: 0.6, outLower: 0.099, fwLower: 0.33, minSide: 0.061 },
    ],
  ])("shares for %s", (_name, forward, outward, expected) => {
    const shares = autoArmShares(forward, outward, {
      out: 0,
      fw: 0,
      outLower: 0,
      fwLower: 0,
      minSide: 0,
    });
    for (const [key, value] of Object.entries(expected)) {
      expect(shares[key as keyof typeof shares], key).toBeCloseTo(value, 9);
    }
  });
});

describe("aiming a bone", () => {
  function chain(): { parent: Object3D; bone: Object3D; child: Object3D } {
    const parent = new Object3D();
    const bone = new Object3D();
    const child = new Object3D();
    parent.add(bone);
    bone.add(child);
    child.position.set(1, 0, 0);
    parent.rotation.set(0, 0.4, 0);
    return { parent, bone, child };
  }

  it("turns the bone fully onto the direction with a factor of 1 or more", () => {
    const { bone, child } = chain();
    const down = new Vector3(0, -1, 0);
    aimBoneAt(bone, child, down, 5, createArmScratch());
    const p = child.getWorldPosition(new Vector3()).sub(bone.getWorldPosition(new Vector3()));
    expect(p.normalize().distanceTo(down)).toBeLessThan(1e-6);
  });

  it("does nothing for a bone without parent, a missing child, or a child on the bone", () => {
    const scratch = createArmScratch();
    const orphan = new Object3D();
    const orphanChild = new Object3D();
    orphanChild.position.set(1, 0, 0);
    orphan.add(orphanChild);
    aimBoneAt(orphan, orphanChild, new Vector3(0, -1, 0), 1, scratch);
    expect(orphan.quaternion.equals(new Quaternion())).toBe(true);

    const { bone, child } = chain();
    aimBoneAt(bone, null, new Vector3(0, -1, 0), 1, scratch);
    child.position.set(0, 0, 0);
    aimBoneAt(bone, child, new Vector3(0, -1, 0), 1, scratch);
    expect(bone.quaternion.equals(new Quaternion())).toBe(true);
  });
});
