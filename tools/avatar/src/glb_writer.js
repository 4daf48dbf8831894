// A minimal glTF 2.0 binary writer: one buffer, tightly packed views, 4-byte aligned.

const FLOAT = 5126;
const UNSIGNED_BYTE = 5121;
const UNSIGNED_SHORT = 5123;
const UNSIGNED_INT = 5125;
const ARRAY_BUFFER = 34962;
const ELEMENT_ARRAY_BUFFER = 34963;

export class GltfDocument {
  constructor(asset) {
    this.json = {
      asset,
      scene: 0,
      scenes: [{ nodes: [] }],
      nodes: [],
      meshes: [],
      materials: [],
      skins: [],
      accessors: [],
      bufferViews: [],
      buffers: [{ byteLength: 0 }],
    };
    this.chunks = [];
    this.byteLength = 0;
  }

  add_view(bytes, target) {
    const pad = (4 - (this.byteLength % 4)) % 4;
    if (pad) {
      this.chunks.push(new Uint8Array(pad));
      this.byteLength += pad;
    }
    const view = { buffer: 0, byteOffset: this.byteLength, byteLength: bytes.byteLength };
    if (target) view.target = target;
    this.chunks.push(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength));
    this.byteLength += bytes.byteLength;
    this.json.bufferViews.push(view);
    return this.json.bufferViews.length - 1;
  }

  add_accessor(def) {
    this.json.accessors.push(def);
    return this.json.accessors.length - 1;
  }

  // Float vectors (positions, normals, morph offsets, matrices); min/max when asked.
  float_accessor(rows, type, { bounds = false, target = ARRAY_BUFFER } = {}) {
    const width = rows[0]?.length ?? 3;
    const data = new Float32Array(rows.length * width);
    rows.forEach((r, i) => data.set(r, i * width));
    const def = { bufferView: this.add_view(data, target), componentType: FLOAT, count: rows.length, type };
    if (bounds) Object.assign(def, bounds_of(data, width));
    return this.add_accessor(def);
  }

  // An all-zero vector attribute needs no bytes: an accessor without a view reads as zeros.
  zero_accessor(count, type, width) {
    const def = { componentType: FLOAT, count, type };
    if (type === 'VEC3') Object.assign(def, { min: new Array(width).fill(0), max: new Array(width).fill(0) });
    return this.add_accessor(def);
  }

  // Morph offsets that move only some vertices keep just those, as a sparse accessor.
  sparse_float_accessor(rows, type) {
    const moved = [];
    rows.forEach((r, i) => {
      if (r.some((v) => v !== 0)) moved.push(i);
    });
    if (moved.length * 2 > rows.length) return this.float_accessor(rows, type, { bounds: true });
    const width = rows[0].length;
    const all = new Float32Array(rows.length * width);
    rows.forEach((r, i) => all.set(r, i * width));
    const values = new Float32Array(moved.length * width);
    moved.forEach((v, k) => values.set(rows[v], k * width));
    const wide = rows.length > 65535;
    const indices = wide ? new Uint32Array(moved) : new Uint16Array(moved);
    return this.add_accessor({
      componentType: FLOAT,
      count: rows.length,
      type,
      ...bounds_of(all, width),
      sparse: {
        count: moved.length,
        indices: { bufferView: this.add_view(indices), componentType: wide ? UNSIGNED_INT : UNSIGNED_SHORT },
        values: { bufferView: this.add_view(values) },
      },
    });
  }

  normalized_accessor(rows, Type, componentType) {
    const width = rows[0].length;
    const data = new Type(rows.length * width);
    rows.forEach((r, i) => data.set(r, i * width));
    return this.add_accessor({
      bufferView: this.add_view(data, ARRAY_BUFFER),
      componentType,
      normalized: true,
      count: rows.length,
      type: `VEC${width}`,
    });
  }

  ubyte_accessor(rows) {
    const data = new Uint8Array(rows.length * 4);
    rows.forEach((r, i) => data.set(r, i * 4));
    return this.add_accessor({ bufferView: this.add_view(data, ARRAY_BUFFER), componentType: UNSIGNED_BYTE, count: rows.length, type: 'VEC4' });
  }

  index_accessor(indices, vertex_count) {
    const wide = vertex_count > 65535;
    const data = wide ? new Uint32Array(indices) : new Uint16Array(indices);
    return this.add_accessor({
      bufferView: this.add_view(data, ELEMENT_ARRAY_BUFFER),
      componentType: wide ? UNSIGNED_INT : UNSIGNED_SHORT,
      count: indices.length,
      type: 'SCALAR',
    });
  }

  to_glb() {
    this.json.buffers[0].byteLength = this.byteLength;
    for (const key of ['meshes', 'materials', 'skins']) if (!this.json[key].length) delete this.json[key];
    const json_bytes = Buffer.from(JSON.stringify(this.json), 'utf8');
    const json_padded = Buffer.concat([json_bytes, Buffer.alloc((4 - (json_bytes.length % 4)) % 4, 0x20)]);
    const bin = Buffer.concat(this.chunks.map((c) => Buffer.from(c.buffer, c.byteOffset, c.byteLength)));
    const bin_padded = Buffer.concat([bin, Buffer.alloc((4 - (bin.length % 4)) % 4, 0)]);
    const total = 12 + 8 + json_padded.length + 8 + bin_padded.length;
    const header = Buffer.alloc(12);
    header.writeUInt32LE(0x46546c67, 0);
    header.writeUInt32LE(2, 4);
    header.writeUInt32LE(total, 8);
    const chunk_header = (length, type) => {
      const h = Buffer.alloc(8);
      h.writeUInt32LE(length, 0);
      h.writeUInt32LE(type, 4);
      return h;
    };
    return Buffer.concat([
      header,
      chunk_header(json_padded.length, 0x4e4f534a),
      json_padded,
      chunk_header(bin_padded.length, 0x004e4942),
      bin_padded,
    ]);
  }
}

function bounds_of(data, width) {
  const min = new Array(width).fill(Infinity);
  const max = new Array(width).fill(-Infinity);
  for (let i = 0; i < data.length; i++) {
    const k = i % width;
    if (data[i] < min[k]) min[k] = data[i];
    if (data[i] > max[k]) max[k] = data[i];
  }
  // The stored values are 32-bit floats; keep the bounds exactly those values.
  return { min: min.map(Math.fround), max: max.map(Math.fround) };
}

// Reads the JSON chunk of a GLB file back.
export function read_glb_json(bytes) {
  const buf = Buffer.from(bytes);
  if (buf.readUInt32LE(0) !== 0x46546c67) throw new Error('not a GLB file');
  const length = buf.readUInt32LE(12);
  return JSON.parse(buf.subarray(20, 20 + length).toString('utf8'));
}
