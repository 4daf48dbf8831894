import { describe, expect, it, vi } from "vitest";

import { animateVrm, createRenderFrame, type FrameClock } from "../src/animation";
import { makeRig, type Rig } from "./fixtures/animation_rig";

const frame60 = 1 / 60;

function headOffsets(rig: Rig): { pitch: number; yaw: number } {
  const head = rig.state.headBone!;
  return {
    pitch: head.rotation.x - rig.state.restRotations.head.x,
    yaw: head.rotation.y - rig.state.restRotations.head.y,
  };
}

// A clock whose steps the test gives, in seconds.
function steppedClock(steps: number[]): FrameClock {
  let elapsed = 0;
  return {
    getDelta() {
      const step = steps.shift() ?? 0;
      elapsed += step;
      return step;
    },
    get elapsedTime() {
      return elapsed;
    },
  };
}

const lookNames = ["lookLeft", "lookRight", "lookUp", "lookDown"];

describe("gaze following", () => {
  async function gazingRig(version: "0" | "1") {
    const rig = await makeRig({ version, expressions: lookNames });
    rig.gaze.on = true;
    rig.state.gazeState.tx = -1;
    rig.state.gazeState.ty = -1;
    // At t = 0 every wave is 0 and the camera stands straight in front of the framing target.
    for (let frame = 0; frame < 600; frame += 1) {
      animateVrm(rig.ctx, rig.vrm, frame60, 0);
    }
    return rig;
  }

  it("turns the head toward the pointer at the top-left corner and writes the look expressions", async () => {
    const rig = await gazingRig("0");
    expect(rig.state.gazeState.x).toBeCloseTo(-1, 6);
    expect(rig.state.gazeState.y).toBeCloseTo(-1, 6);
    const head = headOffsets(rig);
    expect(head.yaw).toBeCloseTo(-0.14, 5);
    expect(head.pitch).toBeCloseTo(0.1, 5);
    const manager = rig.vrm.expressionManager!;
    expect(lookNames.map((name) => Number(manager.getValue(name)!.toFixed(4)))).toEqual([
      0.7, 0, 0.6, 0,
    ]);
  });

  it("pitches the other way on a VRM 1.0 model, whose face looks along +Z", async () => {
    const head = headOffsets(await gazingRig("1"));
    expect(head.yaw).toBeCloseTo(-0.14, 5);
    expect(head.pitch).toBeCloseTo(-0.1, 5);
  });

  it("switched off: head offset and look expressions drop at once, the smoothed gaze stays", async () => {
    const rig = await gazingRig("0");
    rig.gaze.on = false;
    rig.state.gazeState.tx = 1;
    animateVrm(rig.ctx, rig.vrm, frame60, 0);
    expect(headOffsets(rig).yaw).toBeCloseTo(0, 9);
    expect(headOffsets(rig).pitch).toBeCloseTo(0, 9);
    expect(lookNames.map((name) => rig.vrm.expressionManager!.getValue(name))).toEqual([
      0, 0, 0, 0,
    ]);
    expect(rig.state.gazeState.x).toBeCloseTo(-1, 6);
  });

  it("after a 2 s stall moves by the capped factor while the waves take the whole time", async () => {
    const rig = await makeRig({ version: "0" });
    rig.gaze.on = true;
    rig.state.gazeState.tx = 1;
    const draw = vi.fn();
    const renderFrame = createRenderFrame(rig.ctx, steppedClock([0, 2]), draw, () => undefined);
    renderFrame();
    renderFrame();
    expect(rig.state.gazeState.x).toBeCloseTo(1 - Math.pow(0.001, 0.05), 6);
    const yawWave = Math.sin(1.3 * 2) * 0.06 + 0.14 * rig.state.gazeState.x;
    expect(headOffsets(rig).yaw).toBeCloseTo(yawWave, 6);
  });
});

describe("idle motion", () => {
  it("adds the camera term when the camera stands above the framing target", async () => {
    const rig = await makeRig({ version: "0" });
    rig.camera.position.set(0, 3.3, 2);
    rig.camera.updateMatrixWorld(true);
    animateVrm(rig.ctx, rig.vrm, frame60, 0);
    const u = { y: 2 / Math.hypot(2, 2) };
    expect(headOffsets(rig).pitch).toBeCloseTo(-0.15 * u.y, 6);
  });

  it("moves the body more while speaking", async () => {
    const quiet = await makeRig({ version: "0" });
    const speaking = await makeRig({ version: "0" });
    speaking.state.isSpeaking = true;
    const t = 0.7;
    animateVrm(quiet.ctx, quiet.vrm, frame60, t);
    animateVrm(speaking.ctx, speaking.vrm, frame60, t);
    expect(speaking.state.chestBone!.rotation.x).toBeCloseTo(Math.sin(1.2 * t) * 0.03, 9);
    expect(quiet.state.chestBone!.rotation.x).toBeCloseTo(Math.sin(1.2 * t) * 0.03 * 0.35, 9);
    // Yaw waves do not depend on speaking.
    expect(speaking.state.neckBone!.rotation.y).toBeCloseTo(quiet.state.neckBone!.rotation.y, 9);
  });

  it("keeps the model's root on the ground", async () => {
    const rig = await makeRig({ version: "0" });
    rig.vrm.scene.position.y = 0.4;
    animateVrm(rig.ctx, rig.vrm, frame60, 0);
    expect(rig.vrm.scene.position.y).toBe(0);
  });
});

describe("the frame loop", () => {
  it("starts with dt 0 and t 0: the time-based smoothing does not move", async () => {
    const rig = await makeRig({ version: "0", expressions: ["angry", "neutral"] });
    rig.gaze.on = true;
    rig.state.gazeState.tx = 1;
    rig.state.currentEmotion = "surprised";
    const draw = vi.fn();
    const requestFrame = vi.fn();
    const renderFrame = createRenderFrame(rig.ctx, steppedClock([0]), draw, requestFrame);
    renderFrame();
    expect(rig.state.gazeState.x).toBe(0);
    expect(rig.state.emotionWeight).toBe(0);
    expect(rig.state.blinkTimer).toBe(0);
    expect(draw).toHaveBeenCalledTimes(1);
    expect(requestFrame).toHaveBeenCalledWith(renderFrame);
  });

  it("only draws without a VRM model", async () => {
    const rig = await makeRig({ version: "0" });
    rig.state.currentVrm = null;
    const update = vi.spyOn(rig.vrm, "update");
    const draw = vi.fn();
    createRenderFrame(rig.ctx, steppedClock([0.02]), draw, () => undefined)();
    expect(update).not.toHaveBeenCalled();
    expect(draw).toHaveBeenCalledTimes(1);
    expect(rig.state.blinkTimer).toBe(0);
  });

  it("asks for the next frame even when a model's update throws", async () => {
    const rig = await makeRig({ version: "0" });
    vi.spyOn(rig.vrm, "update").mockImplementation(() => {
      throw new Error("broken rig");
    });
    const requestFrame = vi.fn();
    const renderFrame = createRenderFrame(
      rig.ctx,
      steppedClock([0.02]),
      () => undefined,
      requestFrame,
    );
    expect(() => renderFrame()).toThrow("broken rig");
    expect(requestFrame).toHaveBeenCalledWith(renderFrame);
  });

  it("runs the auto-arm step every frame for the user's own model", async () => {
    const rig = await makeRig({ version: "0" }, Math.PI);
    rig.state.autoArmActive = true;
    const arm = rig.vrm.humanoid.getNormalizedBoneNode("leftUpperArm")!;
    const before = arm.quaternion.clone();
    animateVrm(rig.ctx, rig.vrm, frame60, 0);
    expect(arm.quaternion.equals(before)).toBe(false);
  });
});
