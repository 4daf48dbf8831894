import { HEAD_SCALE, place_head_offset } from './head_placement.js';

// Facts both model files share: who made them, the terms, and how the hair swings.
export const META = {
  title: 'Hearthkin Companion',
  version: '1.0',
  author: 'Hearthkin',
  copyright: 'Hearthkin. Free to use, change and redistribute, also commercially; no credit required.',
  // The VRM 1.0 licence document whose terms are the permission fields of the meta record.
  licence_url: 'https://vrm.dev/licenses/1.0/',
  generator: 'Hearthkin avatar generator',
};

// The head's sizes are those of its design, placed like the head.
const head_radius = (r) => r * Math.min(HEAD_SCALE[0], HEAD_SCALE[2]);

export const SPRING = {
  // Between the eyes, from the head bone, in the +Z-facing frame.
  eye_offset: place_head_offset([0, 0.023, 0.13]),
  colliders: [
    { name: 'Head', bone: 'head', offset: place_head_offset([0, 0.058, 0]), radius: head_radius(0.15) },
    { name: 'Body', bone: 'chest', offset: [0, 0.06, 0], radius: 0.07 },
  ],
  joint: (chain) =>
    chain === 'HairAhoge'
      ? { hitRadius: head_radius(0.008), stiffness: 1.6, gravityPower: 0.05, gravityDir: [0, -1, 0], dragForce: 0.5 }
      : { hitRadius: head_radius(0.012), stiffness: 1.0, gravityPower: 0.25, gravityDir: [0, -1, 0], dragForce: 0.45 },
};
