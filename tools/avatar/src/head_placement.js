import { normalize } from './vec.js';

// The head, its face and its hair are drawn at a design size of their own, around the design
// head centre, and set onto the body by one scaling about the head bone. The design is rounder
// than the model's head: it is narrowed more than it is shortened.
export const DESIGN_HEAD_CENTER = [0, 0.97, 0];
const DESIGN_HEAD_BONE = [0, DESIGN_HEAD_CENTER[1] - 0.058, 0];

// Where the head bone stands on the body, and the scale along x, y and z.
export const HEAD_BONE = [0, 1.2, 0];
export const HEAD_SCALE = [0.4, 0.6, 0.48];

export const place_head = (p) => p.map((v, i) => HEAD_BONE[i] + HEAD_SCALE[i] * (v - DESIGN_HEAD_BONE[i]));
export const place_head_offset = (d) => d.map((v, i) => v * HEAD_SCALE[i]);
// Normals take the inverse scaling.
export const place_head_normal = (n) => normalize(n.map((v, i) => v / HEAD_SCALE[i]));

// A part built in the design frame, moved onto the body with its morph targets.
export function place_head_part(part) {
  part.positions = part.positions.map(place_head);
  part.normals = part.normals.map(place_head_normal);
  for (const [name, offsets] of part.morphs) part.morphs.set(name, offsets.map(place_head_offset));
  return part;
}
