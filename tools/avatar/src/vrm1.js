import { CUSTOM_EXPRESSIONS, EXPRESSIONS, LOOK_AT_RANGE_DEGREES } from './expressions.js';
import { SPRING, META } from './model_facts.js';
import { HUMANOID_BONES, HAIR_CHAINS } from './skeleton.js';
import { write_model } from './model_writer.js';

// The VRM 1.0 model: the character as built, facing +Z.
export function write_vrm1(character) {
  const { doc, bone_node, mesh_nodes } = write_model(character, { turn: (p) => [p[0], p[1], p[2]], generator: META.generator });
  const face = mesh_nodes.Face.node;
  const morph_index = (m) => character.meshes.find((mesh) => mesh.name === 'Face').morphs.indexOf(m);
  const expression = (e) => ({
    morphTargetBinds: e.morphs.map((m) => ({ node: face, index: morph_index(m), weight: 1 })),
    isBinary: false,
    overrideBlink: e.blendsBlink ? 'blend' : 'none',
    overrideLookAt: 'none',
    overrideMouth: 'none',
  });
  const range = { inputMaxValue: LOOK_AT_RANGE_DEGREES, outputScale: 1 };
  doc.json.extensionsUsed = ['VRMC_vrm', 'VRMC_springBone'];
  doc.json.extensions = {
    VRMC_vrm: {
      specVersion: '1.0',
      meta: {
        name: META.title,
        version: META.version,
        authors: [META.author],
        copyrightInformation: META.copyright,
        licenseUrl: META.licence_url,
        avatarPermission: 'everyone',
        allowExcessivelyViolentUsage: false,
        allowExcessivelySexualUsage: false,
        commercialUsage: 'corporation',
        allowPoliticalOrReligiousUsage: false,
        allowAntisocialOrHateUsage: false,
        creditNotation: 'unnecessary',
        allowRedistribution: true,
        modification: 'allowModificationRedistribution',
      },
      humanoid: { humanBones: Object.fromEntries(HUMANOID_BONES.map((b) => [b, { node: bone_node(b) }])) },
      firstPerson: { meshAnnotations: Object.values(mesh_nodes).map(({ node }) => ({ node, type: 'auto' })) },
      lookAt: {
        offsetFromHeadBone: SPRING.eye_offset,
        type: 'expression',
        rangeMapHorizontalInner: range,
        rangeMapHorizontalOuter: range,
        rangeMapVerticalDown: range,
        rangeMapVerticalUp: range,
      },
      expressions: {
        preset: Object.fromEntries(EXPRESSIONS.map((e) => [e.name, expression(e)])),
        custom: Object.fromEntries(CUSTOM_EXPRESSIONS.map((e) => [e.name, expression(e)])),
      },
    },
    VRMC_springBone: {
      specVersion: '1.0',
      colliders: SPRING.colliders.map((c) => ({ node: bone_node(c.bone), shape: { sphere: { offset: c.offset, radius: c.radius } } })),
      colliderGroups: SPRING.colliders.map((c, i) => ({ name: c.name, colliders: [i] })),
      springs: HAIR_CHAINS.map((chain) => ({
        name: chain.name,
        joints: chain.joints.map((_, i) => ({ node: bone_node(`${chain.name}${i}`), ...SPRING.joint(chain.name) })),
        colliderGroups: SPRING.colliders.map((_, i) => i),
      })),
    },
  };
  return doc.to_glb();
}
