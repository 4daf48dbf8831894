import { build_body } from './body.js';
import { FACE_MORPHS, build_face, build_head } from './face.js';
import { build_hair } from './hair.js';
import { place_head_part } from './head_placement.js';
import { build_skeleton } from './skeleton.js';
import { MeshPart } from './mesh_part.js';
import { cross, dot, sub } from './vec.js';

// Glossiness and glow of the surface kinds; every colour comes from the vertices. Every
// surface is drawn front faces only: the solids are closed and wound outward, and the face's
// flat shapes are only ever seen from the front.
// Listed in drawing order: what covers others comes first, so that less of what lies under
// it passes the depth test and gets shaded. The dress goes before the arms and legs it
// covers, the head before the hair, whose inner side lies behind the head, and the face's
// shapes from the top layer down. three.js draws opaque meshes by material in the order the
// loader made them, which follows the primitives in each mesh and the meshes as they finish
// loading (the face, with its morph targets, last).
export const MATERIALS = [
  { name: 'Cloth', roughness: 0.9 },
  { name: 'Skin', roughness: 0.78 },
  { name: 'Hair', roughness: 0.55 },
  { name: 'Highlight', roughness: 1, emissive: [1, 1, 1] },
  { name: 'Face', roughness: 0.6 },
  { name: 'Eye', roughness: 0.35 },
];
const draw_rank = (part) => MATERIALS.findIndex((m) => m.name === part.material);

// Parts built with analytic normals may come out wound either way; turn every triangle so
// that it faces along its vertices' normals.
function orient_triangles(part) {
  const idx = part.indices;
  for (let i = 0; i < idx.length; i += 3) {
    const [a, b, c] = [idx[i], idx[i + 1], idx[i + 2]];
    const face = cross(sub(part.positions[b], part.positions[a]), sub(part.positions[c], part.positions[a]));
    const n = part.normals[a].map((v, k) => v + part.normals[b][k] + part.normals[c][k]);
    if (dot(face, n) < 0) {
      idx[i + 1] = c;
      idx[i + 2] = b;
    }
  }
}

// One primitive per material and mesh: fewer draw calls, and a smaller file. Primitives
// follow the drawing order, and the shapes laid onto the face go top layer first.
function merge_by_material(parts, morphs) {
  const merged = new Map();
  const ordered = [...parts].sort((a, b) => draw_rank(a) - draw_rank(b) || b.layer - a.layer);
  for (const part of ordered) {
    let into = merged.get(part.material);
    if (!into) {
      into = new MeshPart(part.material, part.material);
      for (const m of morphs) into.morphs.set(m, []);
      merged.set(part.material, into);
    }
    const base = into.vertexCount;
    into.positions.push(...part.positions);
    into.normals.push(...part.normals);
    into.colors.push(...part.colors);
    into.skins.push(...part.skins);
    into.indices.push(...part.indices.map((i) => i + base));
    for (const m of morphs) into.morphs.get(m).push(...(part.morphs.get(m) ?? part.positions.map(() => [0, 0, 0])));
  }
  return [...merged.values()];
}

export function build_character() {
  const bones = build_skeleton();
  const meshes = [
    { name: 'Body', parts: [...build_head().map(place_head_part), ...build_body()], morphs: [] },
    { name: 'Hair', parts: build_hair().map(place_head_part), morphs: [] },
    { name: 'Face', parts: build_face().map(place_head_part), morphs: FACE_MORPHS },
  ];
  for (const mesh of meshes) {
    for (const part of mesh.parts) orient_triangles(part);
    mesh.parts = merge_by_material(mesh.parts, mesh.morphs);
  }
  return { bones, meshes, materials: MATERIALS };
}
