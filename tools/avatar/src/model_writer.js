import { GltfDocument } from './glb_writer.js';

// Writes the character as glTF nodes, skin, meshes and materials in the frame that
// `turn` maps to (identity, or a half turn about +Y for a model that faces -Z).
export function write_model(character, { turn, generator }) {
  const doc = new GltfDocument({ version: '2.0', generator });
  const { bones, meshes, materials } = character;
  const index_of = new Map(bones.map((b, i) => [b.name, i]));
  const world = (b) => turn(b.position);

  bones.forEach((b) => {
    const p = world(b);
    const q = b.parent ? world(bones[index_of.get(b.parent)]) : [0, 0, 0];
    doc.json.nodes.push({ name: b.name, translation: [p[0] - q[0], p[1] - q[1], p[2] - q[2]] });
  });
  bones.forEach((b, i) => {
    if (!b.parent) return;
    const parent = doc.json.nodes[index_of.get(b.parent)];
    (parent.children ??= []).push(i);
  });

  const inverse_binds = bones.map((b) => {
    const p = world(b);
    return [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -p[0], -p[1], -p[2], 1];
  });
  doc.json.skins.push({
    name: 'Skin',
    inverseBindMatrices: doc.float_accessor(inverse_binds, 'MAT4', { target: null }),
    joints: bones.map((_, i) => i),
    skeleton: index_of.get('hips'),
  });

  doc.json.materials = materials.map((m) => {
    const out = {
      name: m.name,
      pbrMetallicRoughness: { baseColorFactor: [1, 1, 1, 1], metallicFactor: 0, roughnessFactor: m.roughness },
    };
    if (m.emissive) out.emissiveFactor = m.emissive;
    return out;
  });
  const material_index = new Map(materials.map((m, i) => [m.name, i]));

  const mesh_nodes = {};
  for (const mesh of meshes) {
    const primitives = mesh.parts.map((part) => write_primitive(doc, part, mesh.morphs, index_of, material_index, turn));
    const def = { name: mesh.name, primitives };
    if (mesh.morphs.length) def.extras = { targetNames: mesh.morphs };
    doc.json.meshes.push(def);
    doc.json.nodes.push({ name: mesh.name, mesh: doc.json.meshes.length - 1, skin: 0 });
    mesh_nodes[mesh.name] = { node: doc.json.nodes.length - 1, mesh: doc.json.meshes.length - 1 };
  }
  doc.json.scenes[0].nodes = [...Object.values(mesh_nodes).map((m) => m.node), index_of.get('hips')];
  return { doc, bone_node: (name) => index_of.get(name), mesh_nodes };
}

function write_primitive(doc, part, morphs, index_of, material_index, turn) {
  const positions = part.positions.map(turn);
  const normals = part.normals.map(turn);
  const colors = part.colors.map((c) => [...c.map((v) => Math.round(Math.min(1, Math.max(0, v)) * 255)), 255]);
  const joints = [];
  const weights = [];
  for (const skin of part.skins) {
    const top = [...skin].sort((a, b) => b[1] - a[1]).slice(0, 4);
    const sum = top.reduce((s, [, w]) => s + w, 0);
    const q = top.map(([, w]) => Math.round((w / sum) * 255));
    q[0] += 255 - q.reduce((s, v) => s + v, 0);
    const j = top.map(([bone]) => {
      if (!index_of.has(bone)) throw new Error(`unknown bone ${bone} in ${part.name}`);
      return index_of.get(bone);
    });
    while (j.length < 4) {
      j.push(0);
      q.push(0);
    }
    joints.push(j);
    weights.push(q);
  }
  const prim = {
    attributes: {
      POSITION: doc.float_accessor(positions, 'VEC3', { bounds: true }),
      NORMAL: doc.float_accessor(normals, 'VEC3'),
      COLOR_0: doc.normalized_accessor(colors, Uint8Array, 5121),
      JOINTS_0: doc.ubyte_accessor(joints),
      WEIGHTS_0: doc.normalized_accessor(weights, Uint8Array, 5121),
    },
    indices: doc.index_accessor(part.indices, positions.length),
    material: material_index.get(part.material),
    mode: 4,
  };
  if (morphs.length) {
    prim.targets = morphs.map((name) => {
      const offsets = part.morphs.get(name);
      if (!offsets || offsets.every((o) => o[0] === 0 && o[1] === 0 && o[2] === 0)) {
        return { POSITION: doc.zero_accessor(positions.length, 'VEC3', 3) };
      }
      return { POSITION: doc.sparse_float_accessor(offsets.map(turn), 'VEC3') };
    });
  }
  return prim;
}
