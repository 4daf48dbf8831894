import { srgb } from './vec.js';

// The companion's colours (sRGB as authored, stored linear).
export const PALETTE = {
  skin: srgb(0xffe6d8),
  blush: srgb(0xffb4b8),
  nose: srgb(0xf6c4b4),
  eyeWhite: srgb(0xffffff),
  eyeShade: srgb(0xd9d6ee),
  irisLight: srgb(0x7fd3e6),
  irisDark: srgb(0x2f5c9e),
  pupil: srgb(0x1f2140),
  highlight: srgb(0xffffff),
  lash: srgb(0x3a2630),
  brow: srgb(0x6a4434),
  mouth: srgb(0x8a3444),
  tongue: srgb(0xee8c98),
  hair: srgb(0x9a6446),
  hairShine: srgb(0xd19a72),
  hairDeep: srgb(0x7a4a34),
  dress: srgb(0x8fa6ec),
  dressDeep: srgb(0x7b8fda),
  trim: srgb(0xfff8f0),
  ribbon: srgb(0xf58a9c),
  sock: srgb(0xfffaf4),
  shoe: srgb(0x8a5070),
};
