import { HEAD_CENTER } from './skeleton.js';
import { normalize } from './vec.js';

// The head is an ellipsoid whose lower half narrows toward the chin. Face features are
// flat shapes laid onto this surface, so the surface is given in closed form.
export const HEAD_RADII = [0.178, 0.165, 0.16];
const CHIN_TAPER = 0.16;

function taper(y) {
  const s = Math.min(1, Math.max(0, (HEAD_CENTER[1] - y) / HEAD_RADII[1]));
  return 1 - CHIN_TAPER * s * s;
}

function taper_slope(y) {
  const s = (HEAD_CENTER[1] - y) / HEAD_RADII[1];
  if (s <= 0 || s >= 1) return 0;
  return (2 * CHIN_TAPER * s) / HEAD_RADII[1];
}

export function head_normal(p) {
  const [a, b, c] = HEAD_RADII;
  const x = p[0] - HEAD_CENTER[0];
  const y = p[1] - HEAD_CENTER[1];
  const z = p[2] - HEAD_CENTER[2];
  const t = taper(p[1]);
  const gx = (2 * x) / (a * t) ** 2;
  const gy = (2 * y) / b ** 2 - ((2 * x * x) / (a * a)) * t ** -3 * taper_slope(p[1]);
  const gz = (2 * z) / c ** 2;
  return normalize([gx, gy, gz]);
}

// A point of the head for a unit direction.
export function head_point(dir) {
  const [a, b, c] = HEAD_RADII;
  const y = HEAD_CENTER[1] + b * dir[1];
  return [HEAD_CENTER[0] + a * taper(y) * dir[0], y, HEAD_CENTER[2] + c * dir[2]];
}

// The front surface point seen straight from +Z at (x, y), lifted along the normal.
export function project_to_face(x, y, lift) {
  const [a, b, c] = HEAD_RADII;
  const dx = (x - HEAD_CENTER[0]) / (a * taper(y));
  const dy = (y - HEAD_CENTER[1]) / b;
  const z = HEAD_CENTER[2] + c * Math.sqrt(Math.max(0, 1 - dx * dx - dy * dy));
  const p = [x, y, z];
  const n = head_normal(p);
  return { p: [p[0] + n[0] * lift, p[1] + n[1] * lift, p[2] + n[2] * lift], n };
}
