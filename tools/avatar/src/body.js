import { MeshPart, add_tube, blend, rigid } from './mesh_part.js';
import { PALETTE } from './palette.js';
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

// Dress: bodice and flared skirt as one loft from the neckline down to the hem.
function add_dress(parts) {
  const part = new MeshPart('Dress', 'Cloth');
  const rings = [
    [0.805, 0.05, 0.04],
    [0.795, 0.085, 0.06],
    [0.78, 0.105, 0.072],
    [0.755, 0.112, 0.079],
    [0.71, 0.104, 0.076],
    [0.66, 0.094, 0.07],
    [0.625, 0.097, 0.072],
    [0.585, 0.122, 0.103],
    [0.535, 0.158, 0.134],
    [0.485, 0.19, 0.16],
    [0.445, 0.205, 0.172],
    [0.425, 0.208, 0.175],
  ];
  const path = rings.map(([y]) => [0, y, 0]);
  const radius = knots(rings.map(([, rx, rz]) => [rx, rz]));
  add_tube(part, path, {
    radius,
    up: [0, 0, 1],
    segments: 36,
    rings_per_span: 2,
    color: (p) => {
      if (p[1] < 0.452) return PALETTE.trim;
      const band = p[1] > 0.612 && p[1] < 0.636;
      return band ? PALETTE.dressDeep : PALETTE.dress;
    },
    skin: (p) => {
      const y = p[1];
      const ax = Math.abs(p[0]);
      if (y < 0.63) return blend('hips', 'spine', smoothstep(0.58, 0.63, y));
      if (y < 0.72) return blend('spine', 'chest', smoothstep(0.64, 0.72, y));
      const shoulder = p[0] > 0 ? 'leftShoulder' : 'rightShoulder';
      return blend('chest', shoulder, 0.5 * smoothstep(0.07, 0.11, ax) * smoothstep(0.74, 0.79, y));
    },
  });
  parts.push(part);
}

function chest_or_shoulder(p) {
  const shoulder = p[0] > 0 ? 'leftShoulder' : 'rightShoulder';
  return blend('chest', shoulder, 0.5 * smoothstep(0.06, 0.11, Math.abs(p[0])));
}

function add_collar_and_bow(parts) {
  const collar = new MeshPart('Collar', 'Cloth');
  add_ellipsoid(collar, [0, 0.79, 0.002], [0.122, 0.02, 0.09], { color: PALETTE.trim, skin: chest_or_shoulder, nu: 28, nv: 10 });
  parts.push(collar);
  const bow = new MeshPart('Bow', 'Cloth');
  const opts = { color: PALETTE.ribbon, skin: () => rigid('chest'), nu: 10, nv: 6 };
  add_ellipsoid(bow, [0.024, 0.772, 0.088], [0.022, 0.014, 0.01], opts);
  add_ellipsoid(bow, [-0.024, 0.772, 0.088], [0.022, 0.014, 0.01], opts);
  add_ellipsoid(bow, [0.011, 0.748, 0.088], [0.008, 0.02, 0.006], opts);
  add_ellipsoid(bow, [-0.011, 0.748, 0.088], [0.008, 0.02, 0.006], opts);
  add_ellipsoid(bow, [0, 0.772, 0.096], [0.01, 0.01, 0.008], opts);
  parts.push(bow);
}

function add_neck(parts) {
  const part = new MeshPart('Neck', 'Skin');
  add_tube(part, [[0, 0.78, 0], [0, 0.93, 0]], {
    radius: () => [0.034, 0.031],
    up: [0, 0, 1],
    segments: 16,
    color: PALETTE.skin,
    skin: (p) => blend('neck', 'head', smoothstep(0.88, 0.91, p[1])),
  });
  parts.push(part);
}

function add_arm(parts, sign) {
  const side = sign > 0 ? 'left' : 'right';
  const [upper, lower, hand] = [`${side}UpperArm`, `${side}LowerArm`, `${side}Hand`];
  const sleeve = new MeshPart(`Sleeve_${side}`, 'Cloth');
  add_ellipsoid(sleeve, [0.122 * sign, 0.775, 0], [0.05, 0.046, 0.046], {
    color: (p) => (Math.abs(p[0]) > 0.158 ? PALETTE.trim : PALETTE.dress),
    skin: (p) => blend(`${side}Shoulder`, upper, smoothstep(0.08, 0.11, Math.abs(p[0]))),
  });
  parts.push(sleeve);
  const arm = new MeshPart(`Arm_${side}`, 'Skin');
  add_tube(arm, [[0.1 * sign, 0.775, 0], [0.215 * sign, 0.775, 0], [0.335 * sign, 0.775, 0]], {
    radius: knots([[0.027, 0.027], [0.025, 0.025], [0.021, 0.022]]),
    up: [0, 1, 0],
    segments: 14,
    rings_per_span: 6,
    color: PALETTE.skin,
    skin: (p) => {
      const x = Math.abs(p[0]);
      if (x < 0.28) return blend(upper, lower, smoothstep(0.195, 0.235, x));
      return blend(lower, hand, smoothstep(0.315, 0.34, x));
    },
  });
  parts.push(arm);
  const mitt = new MeshPart(`Hand_${side}`, 'Skin');
  add_ellipsoid(mitt, [0.352 * sign, 0.774, 0.002], [0.03, 0.027, 0.024], { color: PALETTE.skin, skin: () => rigid(hand), nu: 16, nv: 10 });
  parts.push(mitt);
}

function add_leg(parts, sign) {
  const side = sign > 0 ? 'left' : 'right';
  const [upper, lower, foot] = [`${side}UpperLeg`, `${side}LowerLeg`, `${side}Foot`];
  const x = 0.062 * sign;
  const leg = new MeshPart(`Leg_${side}`, 'Skin');
  add_tube(leg, [[x, 0.5, 0], [x, 0.39, 0], [x, 0.275, 0], [x, 0.17, 0], [x, 0.06, 0]], {
    radius: knots([[0.044, 0.044], [0.04, 0.04], [0.034, 0.035], [0.031, 0.032], [0.027, 0.028]]),
    up: [0, 0, 1],
    segments: 10,
    rings_per_span: 3,
    color: (p) => (p[1] < 0.315 ? PALETTE.sock : PALETTE.skin),
    skin: (p) => {
      if (p[1] > 0.2) return blend(lower, upper, smoothstep(0.255, 0.295, p[1]));
      return blend(foot, lower, smoothstep(0.05, 0.09, p[1]));
    },
  });
  parts.push(leg);
  const shoe = new MeshPart(`Shoe_${side}`, 'Cloth');
  add_ellipsoid(shoe, [x, 0.036, 0.018], [0.04, 0.038, 0.062], { color: PALETTE.shoe, skin: () => rigid(foot), floor: 0, nu: 12, nv: 8 });
  parts.push(shoe);
}

function add_bloomers(parts) {
  const part = new MeshPart('Bloomers', 'Cloth');
  add_ellipsoid(part, [0, 0.5, 0], [0.105, 0.06, 0.08], { color: PALETTE.trim, skin: () => rigid('hips'), nu: 12, nv: 6 });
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
