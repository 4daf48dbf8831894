// Every turn of the animation is written for a VRM 0.x model: face toward -Z and left arm along
// -X in its own frame. A VRM 1.0 model is the same figure turned half round the vertical axis,
// so on it the same motion has pitch and roll negated and yaw unchanged, and its left arm
// points along +X.

import type { VRM } from "@pixiv/three-vrm";

export type AxisSign = 1 | -1;

export function mirrorSign(vrm: VRM): AxisSign {
  return vrm.meta?.metaVersion === "1" ? -1 : 1;
}
