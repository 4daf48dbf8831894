// The facial expressions of one frame: the emotion, the gaze, the blink and the viseme. Names
// are looked up exactly as the VRM loader registers them (VRM 0.x presets under VRM 1.0 names,
// custom expressions under their own).

import type { VRMExpressionManager } from "@pixiv/three-vrm";

export const emotionTable: Readonly<Record<string, number>> = {
  happy: 0.7,
  sad: 0.6,
  angry: 0.6,
  surprised: 0.7,
  confused: 0.45,
};

export const visemeFactors: Readonly<Record<string, number>> = {
  aa: 1,
  ih: 0.9,
  ou: 0.95,
  ee: 0.85,
  oh: 0.95,
};

function lookUp(table: Readonly<Record<string, number>>, key: string): number {
  return Object.prototype.hasOwnProperty.call(table, key) ? (table[key] ?? 0) : 0;
}

export function emotionTargetFor(emotion: string): number {
  return lookUp(emotionTable, emotion);
}

export interface ExpressionInputs {
  emotion: string;
  emotionWeight: number;
  // The smoothed gaze while gaze following is on, else 0.
  gx: number;
  gy: number;
  blink: number;
  mouth: number;
  phoneme: string;
}

type WeightRule = (inputs: ExpressionInputs) => number;

const whenEmotion =
  (emotion: string, weight: WeightRule): WeightRule =>
  (inputs) =>
    inputs.emotion === emotion ? weight(inputs) : 0;
const full: WeightRule = () => 1;
const smoothed: WeightRule = (inputs) => inputs.emotionWeight;
const zero: WeightRule = () => 0;
const viseme =
  (name: string): WeightRule =>
  (inputs) =>
    inputs.phoneme === name ? lookUp(visemeFactors, name) * inputs.mouth : 0;

// In writing order.
const expressionRules: ReadonlyArray<readonly [readonly string[], WeightRule]> = [
  [["neutral", "Neutral"], (inputs) => 1 - Math.min(1, inputs.emotionWeight)],
  [["relaxed", "Relaxed"], whenEmotion("confused", smoothed)],
  [["joy", "Joy"], whenEmotion("happy", full)],
  [["fun", "Fun"], whenEmotion("happy", full)],
  [["happy", "Happy"], zero],
  [["sorrow", "Sorrow"], whenEmotion("sad", full)],
  [["sad", "Sad"], zero],
  [["angry", "Angry"], whenEmotion("angry", full)],
  [["surprised", "Surprised"], whenEmotion("surprised", smoothed)],
  [["lookLeft"], (inputs) => Math.max(0, -inputs.gx) * 0.7],
  [["lookRight"], (inputs) => Math.max(0, inputs.gx) * 0.7],
  [["lookUp"], (inputs) => Math.max(0, -inputs.gy) * 0.6],
  [["lookDown"], (inputs) => Math.max(0, inputs.gy) * 0.6],
  [["blink"], (inputs) => inputs.blink],
  [["blinkLeft", "blinkRight", "eyeClosed"], zero],
  [["aa"], viseme("aa")],
  [["ih"], viseme("ih")],
  [["ou"], viseme("ou")],
  [["ee"], viseme("ee")],
  [["oh"], viseme("oh")],
];

export function forEachExpressionWeight(
  inputs: ExpressionInputs,
  visit: (name: string, weight: number) => void,
): void {
  for (const [names, rule] of expressionRules) {
    const weight = rule(inputs);
    for (const name of names) {
      visit(name, weight);
    }
  }
}

// Writes every weight whose expression the model has, then lets the manager apply them. One
// expression that fails to take its weight does not stop the others.
export function writeExpressions(manager: VRMExpressionManager, inputs: ExpressionInputs): void {
  forEachExpressionWeight(inputs, (name, weight) => {
    if (!manager.getExpression(name)) {
      return;
    }
    try {
      manager.setValue(name, weight);
    } catch {
      // The rest still get their weights.
    }
  });
  manager.update();
}
