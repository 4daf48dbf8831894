// Where the camera and the moving lights stand for a model: straight in front of the aim point,
// far enough back that the box's width, depth or 65 % of its height fills the view.

import { MathUtils, Vector3 } from "three";

export interface Framing {
  aim: Vector3;
  distance: number;
  camera: Vector3;
  near: number;
  far: number;
  keyLight: Vector3;
  fillLight: Vector3;
  frontLight: Vector3;
}

export function framingDistance(size: Vector3, fovDegrees: number): number {
  const r = Math.max(size.x, 0.65 * size.y, size.z);
  return (r / 2 / Math.tan(MathUtils.degToRad(fovDegrees) / 2)) * 1.05;
}

export function framingFor(
  size: Vector3,
  centre: Vector3,
  fovDegrees: number,
  aim?: Vector3,
): Framing {
  const k = (aim ?? centre).clone();
  const d = framingDistance(size, fovDegrees);
  return {
    aim: k,
    distance: d,
    camera: new Vector3(k.x, k.y, k.z + d),
    near: Math.max(0.01, d / 100),
    far: 100 * d,
    keyLight: new Vector3(k.x + 1.4, k.y + 2, k.z + 1.6),
    fillLight: new Vector3(k.x - 1.6, k.y + 1.3, k.z + 1.2),
    frontLight: new Vector3(k.x, k.y + 0.35, k.z + 0.6 * d),
  };
}

// A VRM is aimed at its head (or its box centre without one), lowered by 8 % of its height so
// that the shoulders and body come into view below the face.
export function vrmAimPoint(head: Vector3 | null, size: Vector3, centre: Vector3): Vector3 {
  const target = (head ?? centre).clone();
  target.y -= 0.08 * size.y;
  return target;
}
