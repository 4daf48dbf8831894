// Checks the committed avatar and icon files: both models load through three.js's glTF
// loader with the VRM plug-in as VRM models of the right version, carry every bone and
// expression the page drives, and are what the generator makes today.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, it, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';

import * as THREE from 'three';
import { GLTFLoader } from 'three/addons/loaders/GLTFLoader.js';
import { VRMLoaderPlugin, VRMUtils } from '@pixiv/three-vrm';

import { build_character } from '../src/character.js';
import { draw_icon } from '../src/icon.js';
import { write_vrm0 } from '../src/vrm0.js';
import { write_vrm1 } from '../src/vrm1.js';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const read = (path) => readFileSync(join(repo, path));

const BONES = [
  'hips', 'spine', 'chest', 'neck', 'head', 'leftEye', 'rightEye',
  'leftShoulder', 'leftUpperArm', 'leftLowerArm', 'leftHand',
  'rightShoulder', 'rightUpperArm', 'rightLowerArm', 'rightHand',
  'leftUpperLeg', 'leftLowerLeg', 'leftFoot', 'rightUpperLeg', 'rightLowerLeg', 'rightFoot',
];
const COMMON_EXPRESSIONS = ['blink', 'blinkLeft', 'blinkRight', 'happy', 'sad', 'angry', 'relaxed', 'aa', 'ih', 'ou', 'ee', 'oh'];

const MODELS = [
  // VRM 0.x has no "surprised" preset: it is a custom group, which the loader keeps by name.
  { file: 'web/public/model.vrm', version: '0', surprised: 'Surprised', facing: -1, write: write_vrm0 },
  { file: 'web/public/ai.vrm', version: '1', surprised: 'surprised', facing: 1, write: write_vrm1 },
];

async function load_vrm(bytes) {
  const loader = new GLTFLoader();
  loader.register((parser) => new VRMLoaderPlugin(parser));
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  const gltf = await loader.parseAsync(buffer, '');
  return { gltf, vrm: gltf.userData.vrm };
}

const world = (node) => node.getWorldPosition(new THREE.Vector3());

// The connected pieces of the model's surfaces, each with the volume its triangles enclose
// around the piece's centre: positive when they wind outward. A piece may span primitives:
// vertices at the same place are joined.
function solids(meshes) {
  const points = [];
  const triangles = [];
  const at = new Map();
  for (const mesh of meshes) {
    const pos = mesh.geometry.attributes.position;
    const ids = [];
    for (let i = 0; i < pos.count; i++) {
      const p = new THREE.Vector3().fromBufferAttribute(pos, i);
      const key = p.toArray().map((v) => Math.round(v * 1e5)).join(',');
      if (!at.has(key)) {
        at.set(key, points.length);
        points.push(p);
      }
      ids.push(at.get(key));
    }
    const index = mesh.geometry.index.array;
    for (let t = 0; t < index.length; t += 3) triangles.push([ids[index[t]], ids[index[t + 1]], ids[index[t + 2]]]);
  }
  const parent = points.map((_, i) => i);
  const root = (i) => (parent[i] === i ? i : (parent[i] = root(parent[i])));
  for (const [a, b, c] of triangles) {
    parent[root(b)] = root(a);
    parent[root(c)] = root(a);
  }
  const pieces = new Map();
  for (const tri of triangles) {
    const key = root(tri[0]);
    if (!pieces.has(key)) pieces.set(key, []);
    pieces.get(key).push(tri);
  }
  return [...pieces.values()].map((tris) => {
    const centre = new THREE.Vector3();
    for (const [a] of tris) centre.add(points[a]);
    centre.divideScalar(tris.length);
    let volume = 0;
    for (const tri of tris) {
      const [a, b, c] = tri.map((v) => points[v].clone().sub(centre));
      volume += a.dot(b.cross(c)) / 6;
    }
    return { volume, triangles: tris.length };
  });
}

for (const model of MODELS) {
  describe(model.file, () => {
    let bytes;
    let gltf;
    let vrm;
    before(async () => {
      bytes = read(model.file);
      ({ gltf, vrm } = await load_vrm(bytes));
    });

    it(`is a VRM ${model.version === '0' ? '0.x' : '1.0'} model well under 1 MB`, () => {
      assert.ok(vrm, 'the VRM plug-in made no VRM model of the file');
      assert.equal(vrm.meta.metaVersion, model.version);
      assert.ok(bytes.length < 768 * 1024, `${bytes.length} bytes`);
    });

    it('declares our own permissive licence', () => {
      const meta = vrm.meta;
      if (model.version === '1') {
        assert.deepEqual(meta.authors, ['Hearthkin']);
        assert.equal(meta.allowRedistribution, true);
        assert.equal(meta.avatarPermission, 'everyone');
        assert.equal(meta.modification, 'allowModificationRedistribution');
      } else {
        assert.equal(meta.author, 'Hearthkin');
        assert.equal(meta.allowedUserName, 'Everyone');
        assert.equal(meta.commercialUssageName, 'Allow');
      }
    });

    it('has every humanoid bone, raw and normalized', () => {
      const missing = BONES.filter((b) => !vrm.humanoid.getRawBoneNode(b) || !vrm.humanoid.getNormalizedBoneNode(b));
      assert.deepEqual(missing, []);
    });

    it('faces its version\'s way, with its left arm on its own left', () => {
      gltf.scene.updateMatrixWorld(true);
      const head = world(vrm.humanoid.getRawBoneNode('head'));
      const eye = world(vrm.humanoid.getRawBoneNode('leftEye'));
      const arm = world(vrm.humanoid.getRawBoneNode('leftHand'));
      assert.equal(Math.sign(eye.z - head.z), model.facing, 'eyes in front of the head');
      // Facing +Z the character's left is +X; facing -Z it is -X.
      assert.equal(Math.sign(arm.x), model.facing);
    });

    it('is a skinned mesh bound to the humanoid bones', () => {
      const skinned = [];
      gltf.scene.traverse((o) => o.isSkinnedMesh && skinned.push(o));
      assert.ok(skinned.length > 0);
      const bones = new Set(skinned.flatMap((m) => m.skeleton.bones));
      for (const b of ['hips', 'head', 'leftHand', 'rightFoot']) assert.ok(bones.has(vrm.humanoid.getRawBoneNode(b)), b);
    });

    it('has every expression, each moving the face through morph targets', () => {
      const names = [...COMMON_EXPRESSIONS, model.surprised, 'Joy', 'Sorrow', 'lookUp', 'lookDown', 'lookLeft', 'lookRight'];
      for (const name of names) {
        const expression = vrm.expressionManager.getExpression(name);
        assert.ok(expression, `expression ${name}`);
        const binds = expression.binds.filter((b) => b.primitives);
        assert.ok(binds.length > 0, `${name} has no morph target binds`);
        const moves = binds.some((b) =>
          b.primitives.some((mesh) => mesh.geometry.morphAttributes.position[b.index].array.some((v) => Math.abs(v) > 1e-5)),
        );
        assert.ok(moves, `${name} moves no vertex`);
      }
    });

    it('blinks and opens its mouth where the eyes and mouth are', () => {
      const face = [];
      gltf.scene.traverse((o) => o.isMesh && o.morphTargetDictionary && face.push(o));
      const head = world(vrm.humanoid.getRawBoneNode('head'));
      const eye_y = world(vrm.humanoid.getRawBoneNode('leftEye')).y;
      // Largest movement of each morph, and the height where it happens.
      const reach = (name) => {
        let best = { d: 0, y: 0 };
        for (const mesh of face) {
          const delta = mesh.geometry.morphAttributes.position[mesh.morphTargetDictionary[name]];
          const pos = mesh.geometry.attributes.position;
          for (let i = 0; i < pos.count; i++) {
            const d = Math.hypot(delta.getX(i), delta.getY(i), delta.getZ(i));
            if (d > best.d) best = { d, y: pos.getY(i), dy: delta.getY(i) };
          }
        }
        return best;
      };
      const blink = reach('blinkLeft');
      assert.ok(Math.abs(blink.y - eye_y) < 0.06 && blink.dy < 0, 'the upper lid comes down over the eye');
      const aa = reach('aa');
      assert.ok(aa.y < eye_y && aa.y > head.y - 0.05 && aa.dy < 0, 'the jaw drops below the eyes');
    });

    it('looks by expressions and swings its hair on spring bones', () => {
      assert.ok(vrm.lookAt, 'look-at');
      assert.equal(vrm.lookAt.applier.constructor.name, 'VRMLookAtExpressionApplier');
      const joints = [...vrm.springBoneManager.joints];
      assert.ok(joints.length >= 6, `${joints.length} spring joints`);
      const head = vrm.humanoid.getRawBoneNode('head');
      for (const joint of joints) {
        let n = joint.bone;
        while (n && n !== head) n = n.parent;
        assert.equal(n, head, `${joint.bone.name} hangs from the head`);
      }
      assert.ok(joints.some((j) => j.colliderGroups.length > 0), 'strands collide with the head');
    });

    it('shows its whole head down to below the waist when framed like the viewer does', () => {
      // Arms lowered as the relax pose does, then aimed at the head lowered by 8 % of the
      // height, from 1.05 times the distance that fits the box's largest measure.
      const h = vrm.humanoid;
      // The pose's values suit a model facing -Z; one facing +Z takes them mirrored.
      const s = model.facing < 0 ? 1 : -1;
      for (const [bone, x, z] of [['Shoulder', 0, 0.25], ['UpperArm', 0.12, 0.75], ['LowerArm', 0.16, 0.18], ['Hand', 0.04, 0.05]]) {
        h.getNormalizedBoneNode(`left${bone}`).rotation.set(x * s, 0, z * s);
        h.getNormalizedBoneNode(`right${bone}`).rotation.set(x * s, 0, -z * s);
      }
      h.update();
      const head = world(h.getRawBoneNode('head'));
      const box = new THREE.Box3().setFromObject(vrm.scene);
      const size = box.getSize(new THREE.Vector3());
      const aim_y = head.y - 0.08 * size.y;
      const r = Math.max(size.x, 0.65 * size.y, size.z);
      // Half the visible height at the aim point: d tan 15 deg, with d = r / 2 / tan 15 deg x 1.05.
      const half = 0.525 * r;
      assert.ok(box.max.y < aim_y + half, `top ${box.max.y.toFixed(3)} above the view ${(aim_y + half).toFixed(3)}`);
      assert.ok(aim_y - half < world(h.getRawBoneNode('hips')).y, 'the view reaches below the waist');
    });

    it('stands about six heads tall, its head narrower than it is tall', () => {
      // The window shows the chat log under the avatar, framed on the head: a larger or wider
      // head hides the replies beside it. The head is what moves with the head bone alone.
      const head_bone = vrm.humanoid.getRawBoneNode('head');
      let [top, chin, half_width] = [-Infinity, Infinity, 0];
      gltf.scene.traverse((o) => {
        if (!o.isSkinnedMesh) return;
        const head = o.skeleton.bones.indexOf(head_bone);
        const { position, skinIndex, skinWeight } = o.geometry.attributes;
        for (let i = 0; i < position.count; i++) {
          if (skinIndex.getX(i) !== head || skinWeight.getX(i) < 0.999) continue;
          top = Math.max(top, position.getY(i));
          chin = Math.min(chin, position.getY(i));
          half_width = Math.max(half_width, Math.abs(position.getX(i)));
        }
      });
      const height = new THREE.Box3().setFromObject(vrm.scene).getSize(new THREE.Vector3()).y;
      const head = top - chin;
      assert.ok(height / head > 5.5 && height / head < 7, `${(height / head).toFixed(2)} heads tall`);
      assert.ok((2 * half_width) / head < 0.85, `head ${(2 * half_width).toFixed(3)} wide, ${head.toFixed(3)} tall`);
    });

    it('draws front faces only, every solid wound outward', () => {
      // A solid wound inward would lose the side that faces the camera.
      const meshes = [];
      gltf.scene.traverse((o) => o.isMesh && meshes.push(o));
      for (const mesh of meshes) assert.equal(mesh.material.side, THREE.FrontSide, `${mesh.name} is drawn from both sides`);
      // Flat shapes laid on the face enclose next to nothing either way.
      const wrong = solids(meshes).filter(({ volume }) => volume <= -1e-6);
      assert.deepEqual(wrong, []);
    });

    it('survives the viewer\'s clean-up and a few seconds of animation', () => {
      VRMUtils.removeUnnecessaryVertices(gltf.scene);
      VRMUtils.removeUnnecessaryJoints(gltf.scene);
      vrm.humanoid.getNormalizedBoneNode('head').rotation.y = 0.3;
      vrm.expressionManager.setValue('blink', 1);
      for (let i = 0; i < 180; i++) vrm.update(1 / 60);
      for (const joint of vrm.springBoneManager.joints) {
        const p = world(joint.bone);
        assert.ok(Number.isFinite(p.x + p.y + p.z), `${joint.bone.name} is finite`);
      }
      const box = new THREE.Box3().setFromObject(vrm.scene);
      const size = box.getSize(new THREE.Vector3());
      assert.ok(size.y > 1 && size.y < 1.6, `height ${size.y}`);
    });

    it('is what the generator makes now', () => {
      assert.ok(model.write(build_character()).equals(bytes), 'regenerate with: npm run generate');
    });
  });
}

function read_png(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  let at = 8;
  const chunks = {};
  const idat = [];
  while (at < bytes.length) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('latin1', at + 4, at + 8);
    const data = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IDAT') idat.push(data);
    else chunks[type] = data;
    at += 12 + length;
  }
  const header = chunks.IHDR;
  const width = header.readUInt32BE(0);
  const height = header.readUInt32BE(4);
  const raw = inflateSync(Buffer.concat(idat));
  const alpha = (x, y) => {
    const row = y * (width * 4 + 1);
    assert.equal(raw[row], 0, 'rows are stored unfiltered');
    return raw[row + 1 + x * 4 + 3];
  };
  return { width, height, depth: header[8], color: header[9], alpha };
}

describe('icons', () => {
  for (const [file, size] of [
    ['web/public/icon.png', 790],
    ['src/shell/icons/icon-32.png', 32],
  ]) {
    it(`${file} is a ${size} x ${size} RGBA face on a clear background`, () => {
      const bytes = read(file);
      const png = read_png(bytes);
      assert.deepEqual([png.width, png.height, png.depth, png.color], [size, size, 8, 6]);
      const last = size - 1;
      for (const [x, y] of [[0, 0], [last, 0], [0, last], [last, last]]) assert.equal(png.alpha(x, y), 0, `corner ${x},${y}`);
      assert.equal(png.alpha(size >> 1, size >> 1), 255, 'the face is opaque');
      assert.ok(draw_icon(size).equals(bytes), 'regenerate with: npm run generate');
    });
  }
});
