// FBX files come in any unit; every one is shown 1.6 tall. A flat (or unmeasurable) model keeps
// a height of 1, and anything under 1 cm counts as 1 cm so the scale stays bounded.

export function fbxScaleFor(height: number): number {
  const measured = height || 1;
  return 1.6 / Math.max(0.01, measured);
}
