import { CUSTOM_EXPRESSIONS, EXPRESSIONS, LOOK_AT_RANGE_DEGREES } from './expressions.js';
import { META, SPRING } from './model_facts.js';
import { HAIR_CHAINS, HUMANOID_BONES } from './skeleton.js';
import { write_model } from './model_writer.js';

// A half turn about +Y: the VRM 0.x model faces -Z in its own frame.
const half_turn = (p) => [-p[0], p[1], -p[2]];

// VRM 0.x stores look-at and collider offsets with z mirrored against the glTF frame.
const vrm0_offset = (p) => {
  const q = half_turn(p);
  return { x: q[0], y: q[1], z: -q[2] };
};

export function write_vrm0(character) {
  const { doc, bone_node, mesh_nodes } = write_model(character, { turn: half_turn, generator: META.generator });
  const face_mesh = mesh_nodes.Face.mesh;
  const morph_index = (m) => character.meshes.find((mesh) => mesh.name === 'Face').morphs.indexOf(m);
  const group = (name, presetName, morphs) => ({
    name,
    presetName,
    binds: morphs.map((m) => ({ mesh: face_mesh, index: morph_index(m), weight: 100 })),
    materialValues: [],
    isBinary: false,
  });
  const degree_map = { curve: [0, 0, 0, 1, 1, 1, 1, 0], xRange: LOOK_AT_RANGE_DEGREES, yRange: 1 };
  doc.json.extensionsUsed = ['VRM'];
  doc.json.extensions = {
    VRM: {
      exporterVersion: META.generator,
      specVersion: '0.0',
      meta: {
        title: META.title,
        version: META.version,
        author: META.author,
        contactInformation: '',
        reference: '',
        allowedUserName: 'Everyone',
        violentUssageName: 'Disallow',
        sexualUssageName: 'Disallow',
        commercialUssageName: 'Allow',
        otherPermissionUrl: '',
        licenseName: 'Other',
        otherLicenseUrl: META.licence_url,
      },
      humanoid: {
        humanBones: HUMANOID_BONES.map((bone) => ({ bone, node: bone_node(bone), useDefaultValues: true })),
        armStretch: 0.05,
        legStretch: 0.05,
        upperArmTwist: 0.5,
        lowerArmTwist: 0.5,
        upperLegTwist: 0.5,
        lowerLegTwist: 0.5,
        feetSpacing: 0,
        hasTranslationDoF: false,
      },
      firstPerson: {
        firstPersonBone: bone_node('head'),
        firstPersonBoneOffset: vrm0_offset(SPRING.eye_offset),
        meshAnnotations: Object.values(mesh_nodes).map(({ mesh }) => ({ mesh, firstPersonFlag: 'Auto' })),
        lookAtTypeName: 'BlendShape',
        lookAtHorizontalInner: degree_map,
        lookAtHorizontalOuter: degree_map,
        lookAtVerticalDown: degree_map,
        lookAtVerticalUp: degree_map,
      },
      blendShapeMaster: {
        blendShapeGroups: [
          ...EXPRESSIONS.map((e) => group(e.v0[0], e.v0[1], e.morphs)),
          ...CUSTOM_EXPRESSIONS.map((e) => group(e.name, 'unknown', e.morphs)),
        ],
      },
      secondaryAnimation: {
        boneGroups: HAIR_CHAINS.map((chain) => {
          const j = SPRING.joint(chain.name);
          return {
            comment: chain.name,
            stiffiness: j.stiffness,
            gravityPower: j.gravityPower,
            gravityDir: { x: 0, y: -1, z: 0 },
            dragForce: j.dragForce,
            hitRadius: j.hitRadius,
            bones: [bone_node(`${chain.name}0`)],
            colliderGroups: SPRING.colliders.map((_, i) => i),
          };
        }),
        colliderGroups: SPRING.colliders.map((c) => ({
          node: bone_node(c.bone),
          colliders: [{ offset: vrm0_offset(c.offset), radius: c.radius }],
        })),
      },
      materialProperties: character.materials.map((m) => ({
        name: m.name,
        shader: 'VRM_USE_GLTFSHADER',
        renderQueue: 2000,
        floatProperties: {},
        vectorProperties: {},
        textureProperties: {},
        keywordMap: {},
        tagMap: {},
      })),
    },
  };
  return doc.to_glb();
}
