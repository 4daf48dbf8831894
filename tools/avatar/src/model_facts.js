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

export const SPRING = {
  // Between the eyes, from the head bone, in the +Z-facing frame.
  eye_offset: [0, 0.023, 0.13],
  colliders: [
    { name: 'Head', bone: 'head', offset: [0, 0.058, 0], radius: 0.15 },
    { name: 'Body', bone: 'chest', offset: [0, 0.04, 0], radius: 0.1 },
  ],
  joint: (chain) =>
    chain === 'HairAhoge'
      ? { hitRadius: 0.008, stiffness: 1.6, gravityPower: 0.05, gravityDir: [0, -1, 0], dragForce: 0.5 }
      : { hitRadius: 0.012, stiffness: 1.0, gravityPower: 0.25, gravityDir: [0, -1, 0], dragForce: 0.45 },
};
