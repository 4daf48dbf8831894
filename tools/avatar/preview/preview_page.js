// Draws the generated avatar the way the app's viewer sets it up (camera, five lights,
// relax pose, framing), in a grid of tiles that each show one face state.
import * as THREE from 'three';
import { GLTFLoader } from 'three/addons/loaders/GLTFLoader.js';
import { VRMLoaderPlugin, VRMUtils } from '@pixiv/three-vrm';

const params = new URLSearchParams(location.search);
const modelUrl = params.get('model') ?? '/web/public/model.vrm';
const flip = params.get('flip') !== '0';
const mirrorArms = params.get('mirror') === '1';
const tiles = (params.get('tiles') ?? 'neutral').split(',');
const cols = Number(params.get('cols') ?? tiles.length);
const tileW = Number(params.get('w') ?? 380);
const tileH = Number(params.get('h') ?? 520);
const turnView = Number(params.get('turn') ?? 0);
const zoom = Number(params.get('zoom') ?? 1);
const aimUp = Number(params.get('up') ?? 0);
const headYaw = Number(params.get('yaw') ?? 0);

const STATES = {
  neutral: {},
  blink: { blink: 1 },
  blink92: { blink: 0.9167 },
  aa: { aa: 0.55 },
  ih: { ih: 0.5 },
  ou: { ou: 0.52 },
  ee: { ee: 0.47 },
  oh: { oh: 0.52 },
  happy: { Joy: 1 },
  happyTalk: { Joy: 1, aa: 0.4 },
  happyBlink: { Joy: 1, blink: 0.92 },
  sadBlink: { Sorrow: 1, blink: 0.92 },
  sad: { Sorrow: 1 },
  angry: { angry: 1 },
  surprised: { Surprised: 0.7, surprised: 0.7 },
  relaxed: { relaxed: 0.45 },
  lookLeft: { lookLeft: 0.7, lookUp: 0.6 },
  lookRight: { lookRight: 0.7, lookDown: 0.6 },
};

const canvas = document.getElementById('c');
const rows = Math.ceil(tiles.length / cols);
const renderer = new THREE.WebGLRenderer({ canvas, antialias: true, alpha: true, preserveDrawingBuffer: true });
renderer.setPixelRatio(1);
renderer.setSize(tileW * cols, tileH * rows);
renderer.setClearColor(0x000000, 0);
renderer.outputColorSpace = THREE.SRGBColorSpace;
renderer.toneMapping = THREE.NoToneMapping;
renderer.setScissorTest(true);

const scene = new THREE.Scene();
const camera = new THREE.PerspectiveCamera(30, tileW / tileH, 0.1, 50);
camera.position.set(0, 1.35, 2.2);
camera.lookAt(0, 1.1, 0);
scene.add(new THREE.HemisphereLight(0xffffff, 0x4a5a80, 0.9));
scene.add(new THREE.AmbientLight(0xffffff, 0.75));
const key = new THREE.DirectionalLight(0xffffff, 1.15);
key.position.set(1.5, 2.2, 1.8);
scene.add(key, key.target);
const fill = new THREE.DirectionalLight(0xffffff, 0.55);
fill.position.set(-1.8, 1.4, 1.2);
scene.add(fill, fill.target);
const front = new THREE.PointLight(0xffffff, 0.9, 6, 2);
front.position.set(0, 1.6, 2.2);
scene.add(front);

function frameObject(object, aim) {
  const box = new THREE.Box3().setFromObject(object);
  const size = box.getSize(new THREE.Vector3());
  const k = aim ?? box.getCenter(new THREE.Vector3());
  const r = Math.max(size.x, 0.65 * size.y, size.z);
  const d = (r / 2 / Math.tan(THREE.MathUtils.degToRad(camera.fov / 2))) * 1.05 / zoom;
  camera.position.set(k.x, k.y, k.z + d);
  camera.near = Math.max(0.01, d / 100);
  camera.far = 100 * d;
  camera.updateProjectionMatrix();
  camera.lookAt(k);
  key.target.position.copy(k);
  key.position.set(k.x + 1.4, k.y + 2, k.z + 1.6);
  fill.target.position.copy(k);
  fill.position.set(k.x - 1.6, k.y + 1.3, k.z + 1.2);
  front.position.set(k.x, k.y + 0.35, k.z + 0.6 * d);
  return { box, size, k, d };
}

function applyRelaxPose(vrm) {
  const h = vrm.humanoid;
  h.resetNormalizedPose();
  const s = mirrorArms ? -1 : 1;
  const table = { Shoulder: [0, 0.25], UpperArm: [0.12, 0.75], LowerArm: [0.16, 0.18], Hand: [0.04, 0.05] };
  for (const [bone, [x, z]] of Object.entries(table)) {
    h.getNormalizedBoneNode(`left${bone}`).rotation.set(x * s, 0, z * s);
    h.getNormalizedBoneNode(`right${bone}`).rotation.set(x * s, 0, -z * s);
  }
  h.update();
}

const loader = new GLTFLoader();
loader.register((parser) => new VRMLoaderPlugin(parser));
const gltf = await loader.loadAsync(modelUrl);
const vrm = gltf.userData.vrm;
VRMUtils.removeUnnecessaryVertices(gltf.scene);
VRMUtils.removeUnnecessaryJoints(gltf.scene);
vrm.scene.rotation.y = flip ? Math.PI : 0;
scene.add(vrm.scene);
applyRelaxPose(vrm);
const head = vrm.humanoid.getRawBoneNode('head').getWorldPosition(new THREE.Vector3());
const box0 = new THREE.Box3().setFromObject(vrm.scene);
const target = head.clone();
target.y -= 0.08 * box0.getSize(new THREE.Vector3()).y;
target.y += aimUp;
const framing = frameObject(vrm.scene, target);
if (turnView) {
  const d = camera.position.distanceTo(target);
  camera.position.set(target.x + Math.sin(turnView) * d, target.y, target.z + Math.cos(turnView) * d);
  camera.lookAt(target);
}
// Let the spring bones settle in the relaxed pose (with the head turned, when asked).
vrm.humanoid.getNormalizedBoneNode('head').rotation.y = headYaw;
for (let i = 0; i < 90; i++) vrm.update(1 / 60);

const em = vrm.expressionManager;
tiles.forEach((name, i) => {
  for (const e of em.expressions) em.setValue(e.expressionName, 0);
  for (const [n, v] of Object.entries(STATES[name] ?? {})) if (em.getExpression(n)) em.setValue(n, v);
  vrm.update(1 / 60);
  const x = (i % cols) * tileW;
  const y = (rows - 1 - Math.floor(i / cols)) * tileH;
  renderer.setViewport(x, y, tileW, tileH);
  renderer.setScissor(x, y, tileW, tileH);
  renderer.render(scene, camera);
});
window.previewInfo = {
  box: [framing.box.min.toArray(), framing.box.max.toArray()],
  target: target.toArray(),
  distance: framing.d,
};
document.title = 'ready ' + JSON.stringify(window.previewInfo);
