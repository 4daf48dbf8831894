// The blink cycle: wait 2.5 to 5 s, close for 0.06 s, open for 0.08 s.

import { nextBlinkPause } from "../viewer/viewer_state";

export interface BlinkState {
  blinkTimer: number;
  blinkPhase: number;
  blinking: boolean;
  nextBlinkAfter: number;
}

export const blinkCloseTime = 0.06;
export const blinkOpenTime = 0.08;

// One frame of the cycle; returns the weight of the `blink` expression.
export function stepBlink(state: BlinkState, dt: number, random: () => number): number {
  state.blinkTimer += dt;
  if (!state.blinking && state.blinkTimer >= state.nextBlinkAfter) {
    state.blinking = true;
    state.blinkPhase = 0;
  }
  if (!state.blinking) {
    return 0;
  }
  state.blinkPhase += dt;
  if (state.blinkPhase <= blinkCloseTime) {
    return state.blinkPhase / blinkCloseTime;
  }
  if (state.blinkPhase <= blinkCloseTime + blinkOpenTime) {
    return 1 - (state.blinkPhase - blinkCloseTime) / blinkOpenTime;
  }
  state.blinking = false;
  state.blinkTimer = 0;
  state.nextBlinkAfter = nextBlinkPause(random);
  return 0;
}
