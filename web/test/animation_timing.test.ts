import { describe, expect, it } from "vitest";

import { stepBlink, type BlinkState } from "../src/animation/blink";
import { mouthFloor, stepMouth, type MouthState } from "../src/animation/mouth";
import { cappedStep, smoothingFactor } from "../src/animation/smoothing";
import { createViewerState, nextBlinkPause } from "../src/viewer/viewer_state";

const frame60 = 1 / 60;

function waitingBlink(nextBlinkAfter: number): BlinkState {
  return { blinkTimer: 0, blinkPhase: 0, blinking: false, nextBlinkAfter };
}

describe("blink timing", () => {
  it("at 60 frames a second closes and opens over nine frames, never fully shut", () => {
    const state = waitingBlink(0);
    const weights = Array.from({ length: 10 }, () => stepBlink(state, frame60, () => 0));
    const expected = [0.2778, 0.5556, 0.8333, 0.9167, 0.7083, 0.5, 0.2917, 0.0833, 0, 0];
    weights.forEach((weight, i) => expect(weight).toBeCloseTo(expected[i] ?? 0, 4));
    expect(Math.max(...weights)).toBeLessThan(1);
  });

  it("waits until the timer reaches the pause, then starts a new random pause from 0", () => {
    const state = waitingBlink(2.5);
    let frames = 0;
    while (stepBlink(state, frame60, () => 0.5) === 0 && frames < 1000) {
      frames += 1;
    }
    // 2.5 s of frames (float steps may need one more), then the first closing frame.
    expect(frames).toBeGreaterThanOrEqual(149);
    expect(frames).toBeLessThanOrEqual(150);
    // Eight more frames end the blink (the ninth of the cycle writes 0).
    for (let i = 0; i < 8; i += 1) {
      stepBlink(state, frame60, () => 0.5);
    }
    expect(state.blinking).toBe(false);
    expect(state.blinkTimer).toBe(0);
    expect(state.nextBlinkAfter).toBe(3.75);
  });

  it("after a stall the capped step moves the blink by 0.05 s at most", () => {
    const state = waitingBlink(0);
    expect(stepBlink(state, cappedStep(2), () => 0)).toBeCloseTo(0.05 / 0.06, 9);
  });

  it("pauses between 2.5 and 5 s, also at creation", () => {
    expect(nextBlinkPause(() => 0)).toBe(2.5);
    expect(nextBlinkPause(() => 0.999999)).toBeCloseTo(5, 4);
    expect(createViewerState(() => 0.2).nextBlinkAfter).toBe(3);
  });
});

describe("mouth smoothing", () => {
  function mouth(isSpeaking: boolean, mouthLevel: number, mouthSmoothed = 0): MouthState {
    return { isSpeaking, mouthLevel, mouthSmoothed };
  }

  it("closes while not speaking, whatever the level, by 0.35 of the gap per frame", () => {
    const state = mouth(false, 0.5, 0.4);
    expect(stepMouth(state, 1)).toBeCloseTo(0.4 * 0.65, 9);
    for (let i = 0; i < 60; i += 1) {
      stepMouth(state, 1);
    }
    expect(state.mouthSmoothed).toBeLessThan(1e-9);
  });

  it("moves by 0.22 of the gap per frame toward the level while speaking", () => {
    const state = mouth(true, 0.5);
    // At t = 0 the floor is 0.08, below the level.
    expect(stepMouth(state, 0)).toBeCloseTo(0.5 * 0.22, 9);
  });

  it("follows the floor, between 0.08 and 0.26 about five times a second, while speaking silently", () => {
    expect(mouthFloor(true, 0)).toBeCloseTo(0.08, 9);
    expect(mouthFloor(true, Math.PI / 32)).toBeCloseTo(0.26, 9);
    expect(mouthFloor(false, Math.PI / 32)).toBe(0);
    const state = mouth(true, 0);
    let low = Infinity;
    let high = -Infinity;
    for (let frame = 0; frame < 600; frame += 1) {
      const opening = stepMouth(state, frame * frame60);
      if (frame > 60) {
        low = Math.min(low, opening);
        high = Math.max(high, opening);
      }
    }
    expect(low).toBeGreaterThan(0.079);
    expect(high).toBeLessThan(0.261);
    expect(high - low).toBeGreaterThan(0.05);
  });

  it("never opens beyond 0.55", () => {
    const state = mouth(true, 1);
    let widest = 0;
    for (let frame = 0; frame < 120; frame += 1) {
      widest = Math.max(widest, stepMouth(state, frame * frame60));
    }
    expect(widest).toBe(0.55);
    expect(state.mouthSmoothed).toBeGreaterThan(0.55);
  });
});

describe("time-based smoothing factors", () => {
  it.each([
    ["the first frame", 0.001, 0, 0],
    ["gaze and arms at 60 fps", 0.001, frame60, 0.1087],
    ["the emotion at 60 fps", 0.01, frame60, 0.0739],
    ["gaze and arms after a 2 s stall", 0.001, cappedStep(2), 0.2921],
    ["the emotion after a 2 s stall", 0.01, cappedStep(2), 0.2057],
  ])("%s", (_name, base, dt, factor) => {
    expect(smoothingFactor(base, dt)).toBeCloseTo(factor, 4);
  });
});
