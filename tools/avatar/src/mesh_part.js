import { add, cross, normalize, scale, sub } from './vec.js';

// One primitive under construction: vertices with colour and skin weights, triangles,
// and optional morph-target offsets by name. Positions are in the +Z-facing frame.
export class MeshPart {
  constructor(name, material) {
    this.name = name;
    this.material = material;
    this.positions = [];
    this.normals = [];
    this.colors = [];
    this.skins = [];
    this.indices = [];
    this.morphs = new Map();
    // Height above the surface it lies on, for shapes laid onto another (0 for solids).
    this.layer = 0;
  }

  get vertexCount() {
    return this.positions.length;
  }

  add_vertex(position, normal, color, skin) {
    this.positions.push(position);
    this.normals.push(normal);
    this.colors.push(color);
    this.skins.push(skin);
    return this.positions.length - 1;
  }

  add_triangle(a, b, c) {
    this.indices.push(a, b, c);
  }

  // Offsets of every vertex of this part for one morph target (same order as positions).
  set_morph(name, offsets) {
    if (offsets.length !== this.positions.length) {
      throw new Error(`morph ${name} of ${this.name}: ${offsets.length} offsets for ${this.positions.length} vertices`);
    }
    this.morphs.set(name, offsets);
  }

  // A grid surface: rows along v, columns along u; `wrap_u` joins the last column to the first.
  // `at(u, v)` answers {p, n?, c, s}; without n, normals are smoothed from the triangles,
  // which wind counter-clockwise seen from the side that du x dv points to.
  add_grid(nu, nv, wrap_u, at) {
    const cols = wrap_u ? nu : nu + 1;
    const base = this.vertexCount;
    const missing = [];
    for (let j = 0; j <= nv; j++) {
      for (let i = 0; i < cols; i++) {
        const r = at(i / nu, j / nv);
        const idx = this.add_vertex(r.p, r.n ?? [0, 0, 0], r.c, r.s);
        if (!r.n) missing.push(idx);
      }
    }
    const id = (i, j) => base + j * cols + (i % cols);
    const first = this.indices.length;
    for (let j = 0; j < nv; j++) {
      for (let i = 0; i < nu; i++) {
        const a = id(i, j);
        const b = id(i + 1, j);
        const c = id(i + 1, j + 1);
        const d = id(i, j + 1);
        this.add_triangle(a, b, c);
        this.add_triangle(a, c, d);
      }
    }
    if (missing.length) {
      const acc = new Map(missing.map((v) => [v, [0, 0, 0]]));
      for (let t = first; t < this.indices.length; t += 3) {
        const [a, b, c] = [this.indices[t], this.indices[t + 1], this.indices[t + 2]];
        const n = cross(sub(this.positions[b], this.positions[a]), sub(this.positions[c], this.positions[a]));
        for (const v of [a, b, c]) if (acc.has(v)) acc.set(v, add(acc.get(v), n));
      }
      for (const [v, n] of acc) this.normals[v] = normalize(n);
    }
    return { base, cols, rows: nv + 1 };
  }
}

// Skin weights as a list of [bone, weight]; blends two bones by t (0 = a, 1 = b).
export function blend(a, b, t) {
  if (t <= 0.001 || a === b) return [[a, 1]];
  if (t >= 0.999) return [[b, 1]];
  return [
    [a, 1 - t],
    [b, t],
  ];
}

export const rigid = (bone) => [[bone, 1]];

// A loft along a poly-line: rings of elliptical cross-section with frames carried along the
// path. `radius(t)` answers [r1, r2] along the frame's two axes at path fraction t.
export function add_tube(part, path, { radius, color, skin, segments = 16, up = [0, 1, 0], rings_per_span = 4, cap_start = false, cap_end = false }) {
  const samples = [];
  const spans = path.length - 1;
  for (let s = 0; s < spans; s++) {
    for (let k = 0; k < rings_per_span; k++) samples.push(s + k / rings_per_span);
  }
  samples.push(spans);
  const point_at = (x) => {
    const s = Math.min(Math.floor(x), spans - 1);
    const f = x - s;
    return add(scale(path[s], 1 - f), scale(path[s + 1], f));
  };
  const tangent_at = (x) => {
    const s = Math.min(Math.floor(x), spans - 1);
    return normalize(sub(path[s + 1], path[s]));
  };
  let side = normalize(cross(tangent_at(0), up));
  if (Math.hypot(...side) < 0.5 || !isFinite(side[0])) side = [1, 0, 0];
  const rings = [];
  for (const x of samples) {
    const t = tangent_at(x);
    const n1 = normalize(cross(t, side));
    side = normalize(cross(n1, t));
    rings.push({ c: point_at(x), t, n1: side, n2: n1, f: x / spans });
  }
  if (cap_start) {
    const r0 = rings[0];
    const [a, b] = radius(0);
    const len = Math.min(a, b);
    for (let k = 3; k >= 1; k--) {
      const ang = (k / 4) * (Math.PI / 2);
      rings.unshift({ ...r0, c: add(r0.c, scale(r0.t, -Math.sin(ang) * len)), shrink: Math.cos(ang), f: 0 });
    }
  }
  if (cap_end) {
    const r1 = rings[rings.length - 1];
    const [a, b] = radius(1);
    const len = Math.min(a, b);
    for (let k = 1; k <= 3; k++) {
      const ang = (k / 4) * (Math.PI / 2);
      rings.push({ ...r1, c: add(r1.c, scale(r1.t, Math.sin(ang) * len)), shrink: Math.cos(ang), f: 1 });
    }
  }
  part.add_grid(segments, rings.length - 1, true, (u, v) => {
    const ring = rings[Math.round(v * (rings.length - 1))];
    const [r1, r2] = radius(ring.f).map((r) => r * (ring.shrink ?? 1));
    const a = u * Math.PI * 2;
    const p = add(ring.c, add(scale(ring.n1, Math.cos(a) * r1), scale(ring.n2, Math.sin(a) * r2)));
    return { p, c: typeof color === 'function' ? color(p, ring.f) : color, s: skin(p, ring.f) };
  });
}
