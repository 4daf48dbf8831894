// Time-based smoothing: after one second of frames the remaining gap is the base, at any frame
// rate. The step is capped so a stalled page catches up by one short step at most.

export const maxFrameStep = 0.05;
export const gazeSmoothingBase = 0.001;
export const armSmoothingBase = 0.001;
export const emotionSmoothingBase = 0.01;

export function cappedStep(rawStep: number): number {
  return Math.min(rawStep, maxFrameStep);
}

export function smoothingFactor(base: number, dt: number): number {
  return 1 - Math.pow(base, dt);
}

export function clampTo(value: number, min: number, max: number): number {
  return Math.min(max, Math.max(min, value));
}
