import { encode_png } from './png.js';

// The companion's face, drawn flat from signed-distance shapes (units: the icon's width,
// y downward), each edge smoothed over about one pixel.

const hex = (h) => [(h >> 16) & 255, (h >> 8) & 255, h & 255];
const COLORS = {
  outline: hex(0x4a3040),
  hair: hex(0x9a6446),
  hairShine: hex(0xc48c66),
  hairDeep: hex(0x7a4a34),
  skin: hex(0xffe6d8),
  blush: hex(0xffb4b8),
  white: hex(0xffffff),
  eyeShade: hex(0xd9d6ee),
  irisLight: hex(0x7fd3e6),
  irisDark: hex(0x2f5c9e),
  pupil: hex(0x1f2140),
  lash: hex(0x3a2630),
  mouth: hex(0x8a3444),
};

const ellipse = (cx, cy, rx, ry) => (x, y) => {
  const k = Math.hypot((x - cx) / rx, (y - cy) / ry);
  return (k - 1) * Math.min(rx, ry);
};
const union = (...fs) => (x, y) => Math.min(...fs.map((f) => f(x, y)));
const intersect = (...fs) => (x, y) => Math.max(...fs.map((f) => f(x, y)));
const grow = (f, r) => (x, y) => f(x, y) - r;

function segment_distance(px, py, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy || 1)));
  return Math.hypot(px - ax - dx * t, py - ay - dy * t);
}

// A stroke along a sampled curve, its half-width varying along the curve.
function stroke(curve, half_width, n = 48) {
  const pts = Array.from({ length: n + 1 }, (_, i) => [...curve(i / n), half_width(i / n)]);
  const w = Math.max(...pts.map((p) => p[2]));
  const x0 = Math.min(...pts.map((p) => p[0])) - w;
  const x1 = Math.max(...pts.map((p) => p[0])) + w;
  const y0 = Math.min(...pts.map((p) => p[1])) - w;
  const y1 = Math.max(...pts.map((p) => p[1])) + w;
  return (x, y) => {
    // Far from the stroke only a lower bound is needed: nothing there is covered.
    const far = Math.max(x0 - x, x - x1, y0 - y, y - y1);
    if (far > 0.05) return far;
    let best = Infinity;
    for (let i = 0; i < n; i++) {
      const [ax, ay, aw] = pts[i];
      const [bx, by, bw] = pts[i + 1];
      const d = segment_distance(x, y, ax, ay, bx, by) - (aw + bw) / 2;
      if (d < best) best = d;
    }
    return best;
  };
}

function bangs_edge(x) {
  const locks = 7;
  const f = ((x - 0.14) / 0.72) * locks;
  const frac = f - Math.floor(f);
  const tip = Math.max(0, 1 - Math.pow(Math.abs(2 * frac - 1), 2.2));
  const lengths = [0.8, 1, 0.85, 1.1, 0.9, 1, 0.8];
  return 0.36 + 0.075 * tip * lengths[Math.max(0, Math.min(locks - 1, Math.floor(f)))];
}

function layers() {
  const back_hair = union(ellipse(0.5, 0.47, 0.41, 0.4), intersect(ellipse(0.5, 0.7, 0.4, 0.22), (x, y) => y - 0.9));
  const face = ellipse(0.5, 0.565, 0.335, 0.315);
  const cap = ellipse(0.5, 0.47, 0.385, 0.37);
  const bangs = intersect(cap, (x, y) => (y - bangs_edge(x)) * 0.6);
  const lock = (side) => stroke((t) => [0.5 + side * (0.335 - 0.01 * t), 0.44 + 0.42 * t], (t) => 0.04 * (1 - t) + 0.006);
  const ahoge = stroke((t) => [0.5 + 0.05 * Math.sin(t * 2.2), 0.1 - 0.05 * Math.sin(t * 2.6)], (t) => 0.016 * (1 - t) + 0.003);
  const hair = union(back_hair, lock(-1), lock(1), ahoge);
  const silhouette = union(hair, face);
  const out = [
    { shape: grow(silhouette, 0.014), color: () => COLORS.outline },
    { shape: hair, color: (x, y) => (y > 0.5 ? COLORS.hairDeep : COLORS.hair) },
    { shape: face, color: () => COLORS.skin },
    {
      shape: bangs,
      color: (x, y) => {
        const ring = Math.exp(-(((Math.hypot(x - 0.5, (y - 0.47) * 1.05) - 0.3) / 0.03) ** 2));
        return mix(COLORS.hair, COLORS.hairShine, ring * 0.8);
      },
    },
  ];
  for (const side of [-1, 1]) {
    const ex = 0.5 + side * 0.135;
    const ey = 0.6;
    const white = ellipse(ex, ey, 0.062, 0.08);
    out.push({ shape: ellipse(ex + side * 0.118, 0.715, 0.055, 0.03), color: () => COLORS.blush, soft: 0.02 });
    out.push({ shape: white, color: (x, y) => mix(COLORS.eyeShade, COLORS.white, smooth((y - (ey - 0.08)) / 0.07)) });
    out.push({
      shape: intersect(white, ellipse(ex, ey + 0.006, 0.052, 0.074)),
      color: (x, y) => mix(COLORS.irisDark, COLORS.irisLight, smooth((y - (ey - 0.05)) / 0.11)),
    });
    out.push({ shape: ellipse(ex, ey + 0.01, 0.022, 0.034), color: () => COLORS.pupil });
    out.push({ shape: ellipse(ex - 0.018, ey - 0.028, 0.015, 0.015), color: () => COLORS.white });
    out.push({ shape: ellipse(ex + 0.02, ey + 0.038, 0.007, 0.007), color: () => COLORS.white });
    out.push({
      shape: stroke(
        (t) => {
          const a = Math.PI * (1 - t);
          return [ex + side * 0.066 * Math.cos(a), ey - 0.078 * Math.sin(a) - 0.004];
        },
        (t) => 0.006 + 0.006 * (side > 0 ? t : 1 - t),
      ),
      color: () => COLORS.lash,
    });
  }
  out.push({
    shape: stroke((t) => [0.5 + 0.045 * (2 * t - 1), 0.755 + 0.022 * (1 - (2 * t - 1) ** 2)], () => 0.006),
    color: () => COLORS.mouth,
  });
  return out;
}

const smooth = (t) => {
  const c = Math.max(0, Math.min(1, t));
  return c * c * (3 - 2 * c);
};
const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);

// Where a shape can cover anything, found on a coarse grid, so pixels skip far layers.
function bounds(layer) {
  const n = 64;
  const reach = 2 / n + (layer.soft ?? 0);
  let [x0, y0, x1, y1] = [1, 1, 0, 0];
  for (let j = 0; j <= n; j++) {
    for (let i = 0; i <= n; i++) {
      const [x, y] = [i / n, j / n];
      if (layer.shape(x, y) < reach) [x0, y0, x1, y1] = [Math.min(x0, x), Math.min(y0, y), Math.max(x1, x), Math.max(y1, y)];
    }
  }
  return [x0 - reach, y0 - reach, x1 + reach, y1 + reach];
}

export function draw_icon(size) {
  const rgba = new Uint8Array(size * size * 4);
  const list = layers().map((layer) => ({ ...layer, box: bounds(layer) }));
  const px = 1 / size;
  for (let j = 0; j < size; j++) {
    for (let i = 0; i < size; i++) {
      const x = (i + 0.5) * px;
      const y = (j + 0.5) * px;
      let r = 0;
      let g = 0;
      let b = 0;
      let a = 0;
      for (const layer of list) {
        const [x0, y0, x1, y1] = layer.box;
        if (x < x0 || x > x1 || y < y0 || y > y1) continue;
        const d = layer.shape(x, y);
        const edge = layer.soft ?? px;
        const cover = Math.max(0, Math.min(1, 0.5 - d / edge));
        if (cover <= 0) continue;
        const c = layer.color(x, y);
        // Straight-alpha "over", kept premultiplied while composing.
        r = c[0] * cover + r * (1 - cover);
        g = c[1] * cover + g * (1 - cover);
        b = c[2] * cover + b * (1 - cover);
        a = cover + a * (1 - cover);
      }
      const k = (j * size + i) * 4;
      rgba[k] = a > 0 ? Math.round(r / a) : 0;
      rgba[k + 1] = a > 0 ? Math.round(g / a) : 0;
      rgba[k + 2] = a > 0 ? Math.round(b / a) : 0;
      rgba[k + 3] = Math.round(a * 255);
    }
  }
  return encode_png(size, size, rgba);
}
