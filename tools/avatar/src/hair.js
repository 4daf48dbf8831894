import { HEAD_CENTER, HAIR_CHAINS } from './skeleton.js';
import { MeshPart, add_tube, blend, rigid } from './mesh_part.js';
import { PALETTE } from './palette.js';
import { mixColor, smoothstep } from './vec.js';

const CY = HEAD_CENTER[1];
const RADII = [0.192, 0.181, 0.18];
const CENTER = [0, CY + 0.008, -0.006];
const THICKNESS = 0.013;

const wrap = (a) => Math.atan2(Math.sin(a), Math.cos(a));

// How far down from the crown the hair reaches (radians from the top), around the head:
// pointed bangs over the forehead, longer at the temples, a rounded bob at the back.
function edge_angle(phi) {
  const a = Math.abs(wrap(phi));
  const span = 1.05;
  const locks = 9;
  const lock = ((wrap(phi) + span) / (2 * span)) * locks;
  const frac = lock - Math.floor(lock);
  // Uneven lock lengths read as hair rather than a saw edge.
  const lengths = [0.75, 1, 0.8, 1.05, 0.9, 1.1, 0.85, 1, 0.7];
  const tip = Math.max(0, 1 - Math.pow(Math.abs(2 * frac - 1), 2.2));
  const bangs = 1.14 + 0.25 * tip * lengths[Math.min(locks - 1, Math.max(0, Math.floor(lock)))];
  const side = 2.35;
  const back = 2.5;
  const to_side = smoothstep(span - 0.12, span + 0.3, a);
  const to_back = smoothstep(1.9, 2.6, a);
  return bangs * (1 - to_side) + (side * (1 - to_back) + back * to_back) * to_side;
}

// Profile of the hair surface: follows a sphere to the equator, then falls almost straight.
function profile(theta) {
  if (theta <= Math.PI / 2) return [Math.sin(theta), Math.cos(theta)];
  const s = theta - Math.PI / 2;
  return [1 - 0.2 * s * s, -0.95 * s];
}

function shell_point(phi, theta, inset) {
  const [rho, yy] = profile(theta);
  const flare = 1 + 0.05 * smoothstep(0.8, 1.3, theta);
  const rx = RADII[0] * flare - inset;
  const ry = RADII[1] - inset;
  const rz = RADII[2] * flare - inset;
  return [CENTER[0] + rx * rho * Math.sin(phi), CENTER[1] + ry * yy, CENTER[2] + rz * rho * Math.cos(phi)];
}

function add_cap(parts) {
  const part = new MeshPart('HairCap', 'Hair');
  const rows = 13;
  part.add_grid(66, rows * 2 + 1, true, (u, v) => {
    const phi = u * Math.PI * 2;
    const edge = edge_angle(phi);
    const k = Math.round(v * (rows * 2 + 1));
    const outer = k <= rows;
    const t = outer ? k / rows : (rows * 2 + 1 - k) / rows;
    const theta = Math.max(0.001, t * edge);
    const p = shell_point(phi, theta, outer ? 0 : THICKNESS);
    const shine = smoothstep(0.5, 0.62, theta) * (1 - smoothstep(0.7, 0.86, theta));
    const front = 1 - smoothstep(1.2, 2.2, Math.abs(wrap(phi)));
    let c = mixColor(PALETTE.hair, PALETTE.hairShine, shine * (0.55 + 0.35 * front));
    if (!outer) c = PALETTE.hairDeep;
    return { p, c, s: rigid('head') };
  });
  // The grid's own winding faces into the head; turn the shell outward, as it is drawn
  // front faces only.
  part.normals = part.normals.map(([x, y, z]) => [-x, -y, -z]);
  parts.push(part);
}

function add_strand(parts, chain, { width, thickness, tip, up }) {
  const part = new MeshPart(chain.name, 'Hair');
  const joints = chain.joints;
  const last = joints[joints.length - 1];
  const prev = joints[joints.length - 2];
  const path = [...joints, [last[0] + (last[0] - prev[0]) * tip, last[1] + (last[1] - prev[1]) * tip, last[2] + (last[2] - prev[2]) * tip]];
  const bones = joints.map((_, i) => `${chain.name}${i}`);
  const spans = path.length - 1;
  add_tube(part, path, {
    radius: (f) => {
      const taper = Math.pow(1 - f, 0.7);
      const root = 0.75 + 0.25 * smoothstep(0, 0.15, f);
      return [width * taper * root + 0.0008, thickness * taper + 0.0006];
    },
    color: (_, f) => mixColor(PALETTE.hair, PALETTE.hairDeep, f * 0.5),
    // Each span follows the joint at its start, easing in from the joint before it.
    skin: (_, f) => {
      const x = Math.min(f * spans, spans - 1e-6);
      const seg = Math.min(bones.length - 1, Math.floor(x));
      const frac = x - seg;
      const before = seg === 0 ? 'head' : bones[seg - 1];
      return blend(before, bones[seg], 0.5 + 0.5 * smoothstep(0, 0.35, frac));
    },
    segments: 12,
    up,
    rings_per_span: 5,
    cap_start: true,
  });
  parts.push(part);
}

export function build_hair() {
  const parts = [];
  add_cap(parts);
  const [left, right, ahoge] = HAIR_CHAINS;
  add_strand(parts, left, { width: 0.017, thickness: 0.0065, tip: 0.7, up: [0, 0, 1] });
  add_strand(parts, right, { width: 0.017, thickness: 0.0065, tip: 0.7, up: [0, 0, 1] });
  add_strand(parts, ahoge, { width: 0.009, thickness: 0.006, tip: 0.6, up: [1, 0, 0] });
  return parts;
}
