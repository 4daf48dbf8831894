import { MeshPart, add_tube, blend, rigid } from './mesh_part.js';
import { PALETTE } from './palette.js';
import { BODY } from './skeleton.js';
import { normalize, smoothstep } from './vec.js';

// Piecewise-linear values at evenly spaced path knots, read at path fraction f.
function knots(values) {
  return (f) => {
    const x = Math.min(Math.max(f, 0), 1) * (values.length - 1);
    const i = Math.min(values.length - 2, Math.floor(x));
    const t = x - i;
    return values[i].map((v, k) => v + (values[i + 1][k] - v) * t);
  };
}

// An axis-aligned ellipsoid with an analytic normal.
function add_ellipsoid(part, center, radii, { color, skin, nu = 20, nv = 12, floor = -Infinity }) {
  part.add_grid(nu, nv, true, (u, v) => {
    const phi = u * Math.PI * 2;
    const theta = v * Math.PI;
    const d = [Math.sin(theta) * Math.sin(phi), Math.cos(theta), Math.sin(theta) * Math.cos(phi)];
    const p = [center[0] + radii[0] * d[0], Math.max(floor, center[1] + radii[1] * d[1]), center[2] + radii[2] * d[2]];
    const n = p[1] <= floor + 1e-9 ? [0, -1, 0] : normalize([d[0] / radii[0], d[1] / radii[1], d[2] / radii[2]]);
    return { p, n, c: typeof color === 'function' ? color(p) : color, s: skin(p) };
  });
}

// Dress: bodice and flared skirt as one loft from the neckline down to the hem, narrow at the
// shoulders so that the figure stays slim where the arms leave it.
function add_dress(parts) {
  const part = new MeshPart('Dress', 'Cloth');
  const rings = [
    [1.116, 0.03, 0.027],
    [1.108, 0.05, 0.038],
    [1.096, 0.066, 0.046],
    [1.078, 0.074, 0.052],
    [1.04, 0.074, 0.056],
    [0.995, 0.07, 0.056],
    [0.95, 0.062, 0.05],
    [0.91, 0.057, 0.046],
    [0.88, 0.06, 0.048],
    [0.84, 0.078, 0.066],
    [0.79, 0.1, 0.088],
    [0.73, 0.124, 0.108],
    [0.67, 0.143, 0.124],
    [0.62, 0.154, 0.133],
    [0.6, 0.156, 0.135],
  ];
  const path = rings.map(([y]) => [0, y, 0]);
  const radius = knots(rings.map(([, rx, rz]) => [rx, rz]));
  add_tube(part, path, {
    radius,
    up: [0, 0, 1],
    segments: 32,
    rings_per_span: 2,
    color: (p) => {
      if (p[1] < 0.625) return PALETTE.trim;
      const band = p[1] > 0.865 && p[1] < 0.895;
      return band ? PALETTE.dressDeep : PALETTE.dress;
    },
    skin: (p) => {
      const y = p[1];
      const ax = Math.abs(p[0]);
      if (y < 0.89) return blend('hips', 'spine', smoothstep(0.83, 0.89, y));
      if (y < 0.99) return blend('spine', 'chest', smoothstep(0.91, 0.99, y));
      const shoulder = p[0] > 0 ? 'leftShoulder' : 'rightShoulder';
      return blend('chest', shoulder, 0.5 * smoothstep(0.04, 0.07, ax) * smoothstep(1.05, 1.09, y));
    },
  });
  parts.push(part);
}

function chest_or_shoulder(p) {
  const shoulder = p[0] > 0 ? 'leftShoulder' : 'rightShoulder';
  return blend('chest', shoulder, 0.5 * smoothstep(0.04, 0.07, Math.abs(p[0])));
}

function add_collar_and_bow(parts) {
  const collar = new MeshPart('Collar', 'Cloth');
  add_ellipsoid(collar, [0, 1.102, 0.002], [0.068, 0.013, 0.052], { color: PALETTE.trim, skin: chest_or_shoulder, nu: 24, nv: 8 });
  parts.push(collar);
  const bow = new MeshPart('Bow', 'Cloth');
  const opts = { color: PALETTE.ribbon, skin: () => rigid('chest'), nu: 10, nv: 6 };
  const z = 0.052;
  add_ellipsoid(bow, [0.016, 1.088, z], [0.015, 0.01, 0.007], opts);
  add_ellipsoid(bow, [-0.016, 1.088, z], [0.015, 0.01, 0.007], opts);
  add_ellipsoid(bow, [0.008, 1.071, z], [0.0055, 0.014, 0.0045], opts);
  add_ellipsoid(bow, [-0.008, 1.071, z], [0.0055, 0.014, 0.0045], opts);
  add_ellipsoid(bow, [0, 1.088, z + 0.005], [0.007, 0.007, 0.006], opts);
  parts.push(bow);
}

function add_neck(parts) {
  const part = new MeshPart('Neck', 'Skin');
  add_tube(part, [[0, 1.09, 0], [0, 1.19, 0]], {
    radius: () => [0.024, 0.023],
    up: [0, 0, 1],
    segments: 14,
    color: PALETTE.skin,
    skin: (p) => blend('neck', 'head', smoothstep(1.15, 1.175, p[1])),
  });
  parts.push(part);
}

function add_arm(parts, sign) {
  const side = sign > 0 ? 'left' : 'right';
  const [upper, lower, hand] = [`${side}UpperArm`, `${side}LowerArm`, `${side}Hand`];
  const [ux, y] = BODY.upperArm;
  const lx = BODY.lowerArm[0];
  const hx = BODY.hand[0];
  // A small puffed sleeve over the top of the arm.
  const sleeve = new MeshPart(`Sleeve_${side}`, 'Cloth');
  add_ellipsoid(sleeve, [(ux + 0.03) * sign, y, 0], [0.048, 0.03, 0.03], {
    color: (p) => (Math.abs(p[0]) > ux + 0.066 ? PALETTE.trim : PALETTE.dress),
    skin: (p) => blend(`${side}Shoulder`, upper, smoothstep(ux - 0.01, ux + 0.02, Math.abs(p[0]))),
  });
  parts.push(sleeve);
  const arm = new MeshPart(`Arm_${side}`, 'Skin');
  add_tube(arm, [[(ux + 0.01) * sign, y, 0], [lx * sign, y, 0], [(hx + 0.005) * sign, y, 0]], {
    radius: knots([[0.025, 0.025], [0.02, 0.02], [0.017, 0.018]]),
    up: [0, 1, 0],
    segments: 12,
    rings_per_span: 6,
    color: PALETTE.skin,
    skin: (p) => {
      const x = Math.abs(p[0]);
      if (x < (lx + hx) / 2) return blend(upper, lower, smoothstep(lx - 0.02, lx + 0.02, x));
      return blend(lower, hand, smoothstep(hx - 0.02, hx + 0.005, x));
    },
  });
  parts.push(arm);
  const mitt = new MeshPart(`Hand_${side}`, 'Skin');
  add_ellipsoid(mitt, [(hx + 0.03) * sign, y - 0.001, 0.002], [0.034, 0.02, 0.014], { color: PALETTE.skin, skin: () => rigid(hand), nu: 14, nv: 8 });
  parts.push(mitt);
}

function add_leg(parts, sign) {
  const side = sign > 0 ? 'left' : 'right';
  const [upper, lower, foot] = [`${side}UpperLeg`, `${side}LowerLeg`, `${side}Foot`];
  const x = BODY.upperLeg[0] * sign;
  const knee = BODY.lowerLeg[1];
  const leg = new MeshPart(`Leg_${side}`, 'Skin');
  add_tube(leg, [[x, 0.74, 0], [x, 0.56, 0], [x, knee, 0], [x, 0.21, 0], [x, 0.06, 0]], {
    radius: knots([[0.045, 0.045], [0.038, 0.038], [0.03, 0.031], [0.028, 0.029], [0.022, 0.023]]),
    up: [0, 0, 1],
    segments: 10,
    rings_per_span: 3,
    color: (p) => (p[1] < knee + 0.05 ? PALETTE.sock : PALETTE.skin),
    skin: (p) => {
      if (p[1] > 0.2) return blend(lower, upper, smoothstep(knee - 0.02, knee + 0.02, p[1]));
      return blend(foot, lower, smoothstep(0.05, 0.09, p[1]));
    },
  });
  parts.push(leg);
  const shoe = new MeshPart(`Shoe_${side}`, 'Cloth');
  add_ellipsoid(shoe, [x, 0.034, 0.02], [0.036, 0.036, 0.06], { color: PALETTE.shoe, skin: () => rigid(foot), floor: 0, nu: 12, nv: 8 });
  parts.push(shoe);
}

function add_bloomers(parts) {
  const part = new MeshPart('Bloomers', 'Cloth');
  add_ellipsoid(part, [0, 0.74, 0], [0.1, 0.06, 0.08], { color: PALETTE.trim, skin: () => rigid('hips'), nu: 12, nv: 6 });
  parts.push(part);
}

export function build_body() {
  const parts = [];
  add_neck(parts);
  add_dress(parts);
  add_collar_and_bow(parts);
  add_bloomers(parts);
  for (const sign of [1, -1]) {
    add_arm(parts, sign);
    add_leg(parts, sign);
  }
  return parts;
}
