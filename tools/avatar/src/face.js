import { HEAD_CENTER } from './skeleton.js';
import { head_normal, head_point, project_to_face } from './head_shape.js';
import { MeshPart, rigid } from './mesh_part.js';
import { PALETTE } from './palette.js';
import { clamp, mixColor, smoothstep } from './vec.js';

// Morph targets of the face mesh, in index order. `blink` binds both eye targets.
export const FACE_MORPHS = [
  'blinkLeft', 'blinkRight', 'happy', 'sad', 'angry', 'surprised', 'relaxed',
  'aa', 'ih', 'ou', 'ee', 'oh', 'lookUp', 'lookDown', 'lookLeft', 'lookRight',
];

const neutral_state = () => Object.fromEntries(FACE_MORPHS.map((m) => [m, 0]));

const CY = HEAD_CENTER[1];
const EYE = { x: 0.07, y: CY - 0.035, hw: 0.034, hh: 0.043 };
const MOUTH_Y = CY - 0.102;

// Eye opening in units of the eye's half-size: nx across (-1..1), y up. `o` is +1 at the
// outer corner. Every expression shifts the upper (dt) and lower (db) lid lines.
function eye_lids(nx, side, s) {
  const o = nx * side;
  const a = Math.abs(nx);
  const top0 = Math.pow(Math.max(0, 1 - Math.pow(a, 2.4)), 1 / 2.4);
  const bottom0 = -0.96 * Math.pow(Math.max(0, 1 - Math.pow(a, 2.2)), 1 / 2.2);
  const close = side > 0 ? s.blinkLeft : s.blinkRight;
  const closed = -0.42 - 0.16 * (1 - nx * nx);
  let dt = close * (closed - top0);
  let db = close * (closed - bottom0);
  // Happy eyes close from below onto an arched upper lid, leaving the lash as a smiling arc.
  const arch = 0.1 * (1 - nx * nx) - 0.04;
  dt += s.happy * arch;
  db += s.happy * (top0 + arch - 0.02 - bottom0);
  dt += s.sad * (-0.5 * ((o + 1) / 2) - 0.08);
  db += s.sad * 0.08;
  dt += s.angry * (-0.5 * ((1 - o) / 2) - 0.06);
  db += s.angry * 0.12;
  dt += s.surprised * 0.1;
  db += s.surprised * -0.08;
  dt += s.relaxed * (-0.45 * top0 - 0.04);
  db += s.relaxed * 0.1;
  return { top0, bottom0, top: top0 + dt, bottom: bottom0 + db };
}

// Carries a point of the open eye (nx, ny) to where the lids of state s put it.
function eye_map(nx, ny, side, s) {
  const cx = clamp(nx, -0.999, 0.999);
  const lids = eye_lids(cx, side, s);
  const span = Math.max(1e-6, lids.top0 - lids.bottom0);
  const f = clamp((ny - lids.bottom0) / span, 0, 1);
  const widen = 1 + 0.08 * s.surprised;
  return [side * EYE.x + cx * EYE.hw * widen, EYE.y + (lids.bottom + f * (lids.top - lids.bottom)) * EYE.hh];
}

const look_offset = (s) => [0.2 * (s.lookLeft - s.lookRight), 0.15 * (s.lookUp - s.lookDown)];
const columns = (n) => Array.from({ length: n + 1 }, (_, i) => -Math.cos((Math.PI * i) / n));

// An oval inside the eye (iris, pupil, highlight), clipped by the lids.
function eye_oval(side, s, center, radii, rows, color_at) {
  const [lx, ly] = look_offset(s);
  const cols = columns(16);
  const pts = [];
  const colors = [];
  for (let j = 0; j <= rows; j++) {
    const v = j / rows;
    for (const u of cols) {
      const h = Math.sqrt(Math.max(0, 1 - u * u));
      const nx = center[0] + lx + radii[0] * u;
      const ny = center[1] + ly + radii[1] * h * (2 * v - 1);
      pts.push(eye_map(nx, ny, side, s));
      colors.push(color_at(v, u));
    }
  }
  return { cols: cols.length, rows: rows + 1, pts, colors };
}

function eye_white(side, s) {
  const cols = columns(18);
  const pts = [];
  const colors = [];
  for (let j = 0; j <= 4; j++) {
    const f = j / 4;
    for (const nx of cols) {
      const lids = eye_lids(clamp(nx, -0.999, 0.999), side, neutral_state());
      pts.push(eye_map(nx, lids.bottom0 + f * (lids.top0 - lids.bottom0), side, s));
      colors.push(mixColor(PALETTE.eyeWhite, PALETTE.eyeShade, smoothstep(0.45, 1, f)));
    }
  }
  return { cols: cols.length, rows: 5, pts, colors };
}

// The upper lash line rides on the upper lid, with a small upturned tip at the outer corner.
function eye_lash(side, s) {
  const n = 22;
  const pts = [];
  const colors = [];
  const top_at = (nx) => eye_map(nx, 1, side, s);
  const outer_end = 1.16;
  const inner_end = -1.04;
  const row_lo = [];
  const row_hi = [];
  for (let i = 0; i <= n; i++) {
    const o = inner_end + ((outer_end - inner_end) * i) / n;
    const nx = o * side;
    const beyond = Math.max(0, Math.abs(o) - 0.98);
    const edge = top_at(clamp(nx, -0.98, 0.98));
    const lift = o > 0 ? beyond * EYE.hh * 1.7 : -beyond * EYE.hh * 0.6;
    const x = side * EYE.x + nx * EYE.hw * (1 + 0.08 * s.surprised);
    const inner_taper = smoothstep(inner_end, -0.7, o);
    const outer_taper = 1 - smoothstep(0.98, outer_end, o) * 0.85;
    const th = (0.0034 + 0.0024 * ((o + 1) / 2)) * inner_taper * outer_taper;
    row_lo.push([x, edge[1] + lift - 0.0012 * inner_taper]);
    row_hi.push([x, edge[1] + lift + th]);
  }
  for (const p of [...row_lo, ...row_hi]) {
    pts.push(p);
    colors.push(PALETTE.lash);
  }
  return { cols: n + 1, rows: 2, pts, colors };
}

function brow(side, s) {
  const n = 12;
  const pts = [];
  const colors = [];
  const bx = side * 0.068;
  const by = EYE.y + EYE.hh + 0.021;
  const rows = [[], []];
  for (let i = 0; i <= n; i++) {
    const o = -1 + (2 * i) / n;
    let y = by + 0.004 * (1 - o * o);
    y += s.surprised * 0.011 + s.happy * 0.004 - s.relaxed * 0.002;
    y += s.sad * (0.014 * ((1 - o) / 2) - 0.004);
    y += s.angry * (-0.014 * ((1 - o) / 2) + 0.004 * ((1 + o) / 2));
    const th = 0.0042 * (1 - 0.55 * o * o);
    const x = bx + side * o * 0.021;
    rows[0].push([x, y - th / 2]);
    rows[1].push([x, y + th / 2]);
  }
  for (const p of [...rows[0], ...rows[1]]) {
    pts.push(p);
    colors.push(PALETTE.brow);
  }
  return { cols: n + 1, rows: 2, pts, colors };
}

// The head is narrowed more than it is shortened where it is set on the body (head_placement.js);
// the mouth is drawn that much wider, so that it keeps its shape and shows when it opens.
const MOUTH_SPREAD = 1.4;

// Mouth outline parameters; the outline is linear in them, so morphs add up like the
// parameters do. up/down: half-heights above and below the line, k: lift of the corners.
const MOUTH = {
  base: { w: 0.016, up: 0.0011, down: 0.0015, k: 0.0055, off: 0 },
  aa: { w: 0.018, up: 0.006, down: 0.021, k: 0.002, off: -0.004 },
  ih: { w: 0.022, up: 0.003, down: 0.006, k: 0.004, off: 0 },
  ou: { w: 0.009, up: 0.007, down: 0.009, k: 0, off: -0.001 },
  ee: { w: 0.02, up: 0.004, down: 0.011, k: 0.003, off: 0 },
  oh: { w: 0.013, up: 0.009, down: 0.014, k: 0, off: -0.003 },
  happy: { w: 0.021, up: 0.0015, down: 0.012, k: 0.009, off: 0 },
  sad: { w: 0.013, up: 0.0012, down: 0.0015, k: -0.005, off: -0.001 },
  angry: { w: 0.014, up: 0.002, down: 0.003, k: -0.006, off: -0.001 },
  surprised: { w: 0.009, up: 0.008, down: 0.011, k: 0, off: -0.002 },
  relaxed: { w: 0.017, up: 0.0011, down: 0.0015, k: 0.008, off: 0 },
};

function mouth_params(s) {
  const out = { ...MOUTH.base };
  for (const [name, target] of Object.entries(MOUTH)) {
    if (name === 'base' || !s[name]) continue;
    for (const key of Object.keys(out)) out[key] += s[name] * (target[key] - MOUTH.base[key]);
  }
  return out;
}

function mouth(s, tongue) {
  const m = mouth_params(s);
  const n = 20;
  const lo = [];
  const hi = [];
  const opening = Math.max(0, m.down - MOUTH.base.down);
  for (let i = 0; i <= n; i++) {
    const th = Math.PI * (1 - i / n);
    const c = Math.cos(th);
    const sn = Math.sin(th);
    if (!tongue) {
      const mid = MOUTH_Y + m.off + m.k * c * c;
      lo.push([m.w * MOUTH_SPREAD * c, mid - m.down * sn]);
      hi.push([m.w * MOUTH_SPREAD * c, mid + m.up * sn]);
    } else {
      const tc = 0.62 * c;
      const ts = Math.sqrt(1 - tc * tc);
      const bottom = MOUTH_Y + m.off + m.k * tc * tc - m.down * ts * 0.97;
      lo.push([m.w * MOUTH_SPREAD * tc, bottom]);
      hi.push([m.w * MOUTH_SPREAD * tc, bottom + 0.5 * opening * sn]);
    }
  }
  const color = tongue ? PALETTE.tongue : PALETTE.mouth;
  return { cols: n + 1, rows: 2, pts: [...lo, ...hi], colors: [...lo, ...hi].map(() => color) };
}

// A filled oval shading from `inner` to `outer`, in `n` sides and `rows` rings.
function soft_spot(center, radii, inner, outer, n, rows) {
  return () => {
    const pts = [];
    const colors = [];
    for (let j = 0; j <= rows; j++) {
      const r = j / rows;
      for (let i = 0; i <= n; i++) {
        const a = (2 * Math.PI * i) / n;
        pts.push([center[0] + radii[0] * r * Math.cos(a), center[1] + radii[1] * r * Math.sin(a)]);
        colors.push(mixColor(inner, outer, smoothstep(0.2, 1, r)));
      }
    }
    return { cols: n + 1, rows: rows + 1, pts, colors };
  };
}

// A flat feature laid onto the face, rebuilt for each morph target from the same layout.
function add_decal(parts, name, material, lift, layout) {
  const part = new MeshPart(name, material);
  part.layer = lift;
  const base = layout(neutral_state());
  const base_pos = base.pts.map(([x, y]) => project_to_face(x, y, lift));
  base_pos.forEach((q, i) => part.add_vertex(q.p, q.n, base.colors[i], rigid('head')));
  for (let j = 0; j + 1 < base.rows; j++) {
    for (let i = 0; i + 1 < base.cols; i++) {
      const a = j * base.cols + i;
      const tri = [
        [a, a + 1, a + base.cols + 1],
        [a, a + base.cols + 1, a + base.cols],
      ];
      for (const [p, q, r] of tri) {
        const [P, Q, R] = [base.pts[p], base.pts[q], base.pts[r]];
        const area = (Q[0] - P[0]) * (R[1] - P[1]) - (R[0] - P[0]) * (Q[1] - P[1]);
        if (area >= 0) part.add_triangle(p, q, r);
        else part.add_triangle(p, r, q);
      }
    }
  }
  for (const morph of FACE_MORPHS) {
    const state = neutral_state();
    state[morph] = 1;
    const moved = layout(state);
    const offsets = moved.pts.map(([x, y], i) => {
      const q = project_to_face(x, y, lift).p;
      const b = base_pos[i].p;
      return [q[0] - b[0], q[1] - b[1], q[2] - b[2]];
    });
    part.set_morph(morph, offsets);
  }
  parts.push(part);
}

function add_head(parts) {
  const part = new MeshPart('Head', 'Skin');
  part.add_grid(36, 22, true, (u, v) => {
    const phi = u * Math.PI * 2;
    const theta = v * Math.PI;
    const dir = [Math.sin(theta) * Math.sin(phi), Math.cos(theta), Math.sin(theta) * Math.cos(phi)];
    const p = head_point(dir);
    return { p, n: head_normal(p), c: PALETTE.skin, s: rigid('head') };
  });
  parts.push(part);
}

// The head and the shapes on it that never move; they carry no morph targets, so they can be
// drawn with the body's skin.
export function build_head() {
  const parts = [];
  add_head(parts);
  for (const side of [1, -1]) {
    const tag = side > 0 ? 'Left' : 'Right';
    add_decal(parts, `Blush${tag}`, 'Skin', 0.0006, soft_spot([side * 0.112, CY - 0.082], [0.024, 0.013], PALETTE.blush, PALETTE.skin, 16, 4));
  }
  // A dot of a few pixels in one colour: one ring of sides is enough.
  add_decal(parts, 'Nose', 'Skin', 0.0006, soft_spot([0, CY - 0.07], [0.0045, 0.0032], PALETTE.nose, PALETTE.nose, 10, 1));
  return parts;
}

// The features that expressions move.
export function build_face() {
  const parts = [];
  for (const side of [1, -1]) {
    const tag = side > 0 ? 'Left' : 'Right';
    add_decal(parts, `EyeWhite${tag}`, 'Eye', 0.0012, (s) => eye_white(side, s));
    add_decal(parts, `Iris${tag}`, 'Eye', 0.0018, (s) =>
      eye_oval(side, s, [0, -0.06], [0.74, 0.94], 6, (v, u) => {
        const rim = smoothstep(0.6, 1, Math.abs(u));
        const c = mixColor(PALETTE.irisLight, PALETTE.irisDark, smoothstep(0.15, 0.85, v));
        return mixColor(c, PALETTE.irisDark, rim * 0.6);
      }),
    );
    add_decal(parts, `Pupil${tag}`, 'Eye', 0.0024, (s) =>
      eye_oval(side, s, [0, 0.02], [0.3 * (1 - 0.3 * s.surprised), 0.42 * (1 - 0.3 * s.surprised)], 2, () => PALETTE.pupil),
    );
    add_decal(parts, `Highlight${tag}`, 'Highlight', 0.003, (s) =>
      eye_oval(side, s, [-0.3, 0.38], [0.0075 / EYE.hw, 0.0075 / EYE.hh], 2, () => PALETTE.highlight),
    );
    add_decal(parts, `Sparkle${tag}`, 'Highlight', 0.003, (s) =>
      eye_oval(side, s, [0.32, -0.46], [0.0036 / EYE.hw, 0.0036 / EYE.hh], 2, () => PALETTE.highlight),
    );
    add_decal(parts, `Lash${tag}`, 'Face', 0.0036, (s) => eye_lash(side, s));
    add_decal(parts, `Brow${tag}`, 'Face', 0.0012, (s) => brow(side, s));
  }
  add_decal(parts, 'Mouth', 'Face', 0.0012, (s) => mouth(s, false));
  add_decal(parts, 'Tongue', 'Face', 0.0018, (s) => mouth(s, true));
  return parts;
}
