import { describe, expect, it } from "vitest";

import { animateVrm } from "../src/animation";
import { emotionTargetFor, writeExpressions } from "../src/animation/expressions";
import { makeRig, type Rig } from "./fixtures/animation_rig";

const frame60 = 1 / 60;

// Ten seconds of frames at 60 a second: every smoothed weight has settled.
function settle(rig: Rig, emotion: string): void {
  rig.state.currentEmotion = emotion;
  for (let frame = 0; frame < 600; frame += 1) {
    animateVrm(rig.ctx, rig.vrm, frame60, frame * frame60);
  }
}

function weights(rig: Rig, names: string[]): Record<string, number> {
  const manager = rig.vrm.expressionManager;
  return Object.fromEntries(
    names.map((name) => [name, Number((manager?.getValue(name) ?? NaN).toFixed(4))]),
  );
}

describe("the emotion and viseme tables", () => {
  it.each([
    ["happy", 0.7],
    ["sad", 0.6],
    ["angry", 0.6],
    ["surprised", 0.7],
    ["confused", 0.45],
    ["neutral", 0],
    ["joy", 0],
    ["constructor", 0],
    ["", 0],
  ])("%s aims at %d", (emotion, target) => {
    expect(emotionTargetFor(emotion)).toBe(target);
  });
});

describe("emotions on a VRM 0.x model with joy, sorrow, angry, fun, neutral and a custom Surprised", () => {
  const names = ["neutral", "happy", "sad", "angry", "relaxed", "Surprised"];
  const rigFor = () => makeRig({ version: "0", expressions: names });

  it("registers the presets under the VRM 1.0 names", async () => {
    const rig = await rigFor();
    expect(Object.keys(rig.vrm.expressionManager?.expressionMap ?? {}).sort()).toEqual(
      [...names].sort(),
    );
  });

  it.each([
    ["happy", { neutral: 0.3, happy: 0, sad: 0, angry: 0, relaxed: 0, Surprised: 0 }],
    ["sad", { neutral: 0.4, happy: 0, sad: 0, angry: 0, relaxed: 0, Surprised: 0 }],
    ["angry", { neutral: 0.4, happy: 0, sad: 0, angry: 1, relaxed: 0, Surprised: 0 }],
    ["surprised", { neutral: 0.3, happy: 0, sad: 0, angry: 0, relaxed: 0, Surprised: 0.7 }],
    ["confused", { neutral: 0.55, happy: 0, sad: 0, angry: 0, relaxed: 0.45, Surprised: 0 }],
    ["neutral", { neutral: 1, happy: 0, sad: 0, angry: 0, relaxed: 0, Surprised: 0 }],
    ["bored", { neutral: 1, happy: 0, sad: 0, angry: 0, relaxed: 0, Surprised: 0 }],
  ])("%s settles at %j", async (emotion, expected) => {
    const rig = await rigFor();
    settle(rig, emotion);
    expect(weights(rig, names)).toEqual(expected);
  });

  it("gives angry its full weight at the first frame, while neutral fades", async () => {
    const rig = await rigFor();
    rig.state.currentEmotion = "angry";
    animateVrm(rig.ctx, rig.vrm, frame60, 0);
    const first = weights(rig, ["angry", "neutral"]);
    expect(first.angry).toBe(1);
    expect(first.neutral).toBeCloseTo(1 - 0.6 * 0.0739, 3);
  });

  it("returns neutral to 1 after another emotion", async () => {
    const rig = await rigFor();
    settle(rig, "surprised");
    settle(rig, "neutral");
    expect(weights(rig, ["neutral", "Surprised"])).toEqual({ neutral: 1, Surprised: 0 });
  });
});

describe("custom Joy, Fun and Sorrow expressions", () => {
  it.each([
    ["happy", { Joy: 1, Fun: 1, Sorrow: 0 }],
    ["sad", { Joy: 0, Fun: 0, Sorrow: 1 }],
    ["neutral", { Joy: 0, Fun: 0, Sorrow: 0 }],
  ])("%s shows %j", async (emotion, expected) => {
    const rig = await makeRig({ version: "1", expressions: ["Joy", "Fun", "Sorrow", "happy"] });
    settle(rig, emotion);
    expect(weights(rig, ["Joy", "Fun", "Sorrow"])).toEqual(expected);
    expect(weights(rig, ["happy"])).toEqual({ happy: 0 });
  });
});

describe("visemes and the blink", () => {
  const visemes = ["aa", "ih", "ou", "ee", "oh"];

  it.each([
    ["aa", { aa: 0.55, ih: 0, ou: 0, ee: 0, oh: 0 }],
    ["ih", { aa: 0, ih: 0.495, ou: 0, ee: 0, oh: 0 }],
    ["ou", { aa: 0, ih: 0, ou: 0.5225, ee: 0, oh: 0 }],
    ["ee", { aa: 0, ih: 0, ou: 0, ee: 0.4675, oh: 0 }],
    ["oh", { aa: 0, ih: 0, ou: 0, ee: 0, oh: 0.5225 }],
    ["xx", { aa: 0, ih: 0, ou: 0, ee: 0, oh: 0 }],
  ])("phoneme %s at opening 0.55 writes %j", async (phoneme, expected) => {
    const rig = await makeRig({ version: "1", expressions: visemes });
    const manager = rig.vrm.expressionManager!;
    writeExpressions(manager, {
      emotion: "neutral",
      emotionWeight: 0,
      gx: 0,
      gy: 0,
      blink: 0,
      mouth: 0.55,
      phoneme,
    });
    expect(weights(rig, visemes)).toEqual(expected);
  });

  it("writes the blink into blink only, and leaves the one-eyed blinks at 0", async () => {
    const rig = await makeRig({ version: "0", expressions: ["blink", "blinkLeft", "blinkRight"] });
    const manager = rig.vrm.expressionManager!;
    manager.setValue("blinkLeft", 1);
    writeExpressions(manager, {
      emotion: "neutral",
      emotionWeight: 0,
      gx: 0,
      gy: 0,
      blink: 0.8333,
      mouth: 0,
      phoneme: "aa",
    });
    expect(weights(rig, ["blink", "blinkLeft", "blinkRight"])).toEqual({
      blink: 0.8333,
      blinkLeft: 0,
      blinkRight: 0,
    });
  });

  it("keeps writing the others when one expression refuses its weight", async () => {
    const rig = await makeRig({ version: "1", expressions: ["blink", "aa"] });
    const manager = rig.vrm.expressionManager!;
    const blink = manager.getExpression("blink")!;
    Object.defineProperty(blink, "weight", {
      set: () => {
        throw new Error("refused");
      },
      get: () => 0,
    });
    writeExpressions(manager, {
      emotion: "neutral",
      emotionWeight: 0,
      gx: 0,
      gy: 0,
      blink: 1,
      mouth: 0.5,
      phoneme: "aa",
    });
    expect(weights(rig, ["aa"])).toEqual({ aa: 0.5 });
  });
});
