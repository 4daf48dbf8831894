// The mouth opening from the speech level. While speaking it never rests fully closed: a fast
// wave keeps it moving even through quiet stretches of the audio.

import { clampTo } from "./smoothing";

export interface MouthState {
  isSpeaking: boolean;
  mouthLevel: number;
  mouthSmoothed: number;
}

export const maxMouthOpening = 0.55;

export function mouthFloor(speaking: boolean, t: number): number {
  return speaking ? 0.08 + Math.abs(Math.sin(16 * t)) * 0.18 : 0;
}

// One frame; the smoothing is a fixed share per frame, not time-based.
export function stepMouth(state: MouthState, t: number): number {
  const target = state.isSpeaking ? Math.max(state.mouthLevel, mouthFloor(true, t)) : 0;
  const factor = state.isSpeaking ? 0.22 : 0.35;
  state.mouthSmoothed += (target - state.mouthSmoothed) * factor;
  return clampTo(state.mouthSmoothed, 0, maxMouthOpening);
}
