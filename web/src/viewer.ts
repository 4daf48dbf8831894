// The avatar viewer: a transparent WebGL view with one camera, five lights and at most one
// model (VRM or FBX), the loading and framing of that model, and the frame loop. It never fails
// to its callers: every failure ends as a text in the status box beside the canvas.

import { type VRM, VRMLoaderPlugin, VRMUtils } from "@pixiv/three-vrm";
import {
  AmbientLight,
  Box3,
  Clock,
  ColorManagement,
  DirectionalLight,
  HemisphereLight,
  NoToneMapping,
  type Object3D,
  PerspectiveCamera,
  PointLight,
  Scene,
  SRGBColorSpace,
  Vector3,
  WebGLRenderer,
} from "three";
import type { FBXLoader } from "three/addons/loaders/FBXLoader.js";
import { GLTFLoader } from "three/addons/loaders/GLTFLoader.js";

import {
  type AnimationContext,
  applyAutoArmPose,
  applyRelaxPose,
  createAnimationContext,
  createRenderFrame,
} from "./animation";
import { hasDesktopRuntime, localFileUrl } from "./bridge";
import { readCustomModelPath, writeCustomModelPath } from "./local_preferences";
import { pageConfig } from "./page_config";
import { pageElements } from "./page_elements";
import {
  armForwardValue,
  armOutwardValue,
  armRelaxWeight,
  flipEnabled,
  setArmRelax,
  setFlipPref,
} from "./preference_controls";
import { exposeForAutomation, type StartupMarks, wallClockNow } from "./viewer/automation_seam";
import { isCustomLoad, isFbxUrl, withCacheBuster } from "./viewer/cache_buster";
import { drawingBufferSize, pointerTarget } from "./viewer/drawing_buffer";
import { fbxScaleFor } from "./viewer/fbx_scale";
import { framingFor, vrmAimPoint } from "./viewer/framing";
import { probeDefaultModel } from "./viewer/probe";
import { hideStatus, showStatus } from "./viewer/status_box";
import {
  errorText,
  fbxFailedText,
  loadingText,
  notFoundText,
  notVrmText,
  vrmFailedText,
  webglFailedPrefix,
} from "./viewer/status_texts";
import { clearBoneRefs, createViewerState, type ViewerState } from "./viewer/viewer_state";
import type { AvatarViewerHandle } from "./viewer_handle";

try {
  ColorManagement.enabled = true;
} catch {
  // Colours are then a little off; the avatar still shows.
}

const cameraFov = 30;
const halfTurn = Math.PI;

const armPreferences = {
  relaxWeight: () => armRelaxWeight,
  forwardValue: () => armForwardValue,
  outwardValue: () => armOutwardValue,
};

function gazeFollowing(): boolean {
  return pageConfig?.gaze_follow_cursor === true;
}

interface ViewerScene {
  scene: Scene;
  camera: PerspectiveCamera;
  key: DirectionalLight;
  fill: DirectionalLight;
  front: PointLight;
}

function buildScene(): ViewerScene {
  const scene = new Scene();
  const camera = new PerspectiveCamera(cameraFov, 1, 0.1, 50);
  camera.position.set(0, 1.35, 2.2);
  camera.lookAt(0, 1.1, 0);

  const sky = new HemisphereLight(0xffffff, 0x4a5a80, 0.9);
  const ambient = new AmbientLight(0xffffff, 0.75);
  const key = new DirectionalLight(0xffffff, 1.15);
  key.position.set(1.5, 2.2, 1.8);
  const fill = new DirectionalLight(0xffffff, 0.55);
  fill.position.set(-1.8, 1.4, 1.2);
  const front = new PointLight(0xffffff, 0.9, 6, 2);
  front.position.set(0, 1.6, 2.2);
  scene.add(sky, ambient, key, key.target, fill, fill.target, front);
  return { scene, camera, key, fill, front };
}

// The GPU side of a model that leaves the view: geometries, materials, textures, bone textures.
function releaseModel(root: Object3D): void {
  try {
    VRMUtils.deepDispose(root);
  } catch {
    // Whatever could not be released is left to the garbage collector.
  }
}

// The hair's spring bones keep their tails in world space from the pose they were loaded in; a
// model placed or turned since would whip its hair about for its first second on show.
function settleSprings(vrm: VRM): void {
  try {
    vrm.scene.updateMatrixWorld(true);
    vrm.springBoneManager?.reset();
  } catch {
    // The hair then swings into place by itself.
  }
}

export function createAvatarViewer(): AvatarViewerHandle | undefined {
  const canvas = pageElements.vrmCanvas();
  const statusBox = pageElements.vrmFallback();
  if (!canvas || !statusBox) {
    return undefined;
  }
  const view: HTMLCanvasElement = canvas;
  const box: HTMLElement = statusBox;
  const customPath = readCustomModelPath();
  showStatus(box, loadingText);

  let renderer: WebGLRenderer;
  try {
    renderer = new WebGLRenderer({
      canvas,
      antialias: true,
      alpha: true,
      powerPreference: "high-performance",
    });
  } catch (error) {
    showStatus(box, webglFailedPrefix + errorText(error));
    return undefined;
  }
  renderer.setClearColor(0x000000, 0);
  renderer.outputColorSpace = SRGBColorSpace;
  renderer.toneMapping = NoToneMapping;

  const { scene, camera, key, fill, front } = buildScene();
  const state: ViewerState = createViewerState();
  const animation: AnimationContext = createAnimationContext(
    state,
    camera,
    armPreferences,
    gazeFollowing,
  );
  const gltfLoader = new GLTFLoader();
  // A plug-in instance per parse: the loader calls this factory for every file it reads.
  gltfLoader.register((parser) => new VRMLoaderPlugin(parser));
  // The FBX reader is a module of its own, fetched with the first FBX file: the default avatar
  // is a VRM, and start-up neither parses nor keeps that code.
  let fbxLoader: Promise<FBXLoader> | undefined;
  const fbxReader = (): Promise<FBXLoader> => {
    fbxLoader ??= import("three/addons/loaders/FBXLoader.js").then((module) => new module.FBXLoader());
    fbxLoader.catch(() => {
      fbxLoader = undefined;
    });
    return fbxLoader;
  };

  // Loads are not queued: the newest one started wins, and an older one that ends later is
  // dropped without touching the model or the status box.
  let loadSerial = 0;
  // Whether the model on show is the user's own, for restoring after a failed load.
  let shownIsCustom = false;
  // For the start-up benchmark: read only through the automation seam.
  const startup: StartupMarks = { modelShownAt: null, firstModelFrameAt: null };

  function frameObject(object: Object3D, aim?: Vector3): void {
    const bounds = new Box3().setFromObject(object);
    const size = bounds.getSize(new Vector3());
    const framing = framingFor(size, bounds.getCenter(new Vector3()), camera.fov, aim);
    camera.position.copy(framing.camera);
    camera.near = framing.near;
    camera.far = framing.far;
    camera.updateProjectionMatrix();
    camera.lookAt(framing.aim);
    key.target.position.copy(framing.aim);
    key.position.copy(framing.keyLight);
    fill.target.position.copy(framing.aim);
    fill.position.copy(framing.fillLight);
    front.position.copy(framing.frontLight);
  }

  function removeCurrentModel(): void {
    const root = state.currentVrm?.scene ?? state.currentFbx;
    if (root) {
      scene.remove(root);
      releaseModel(root);
    }
    state.currentVrm = null;
    state.currentFbx = null;
    clearBoneRefs(state);
  }

  function modelShown(): boolean {
    return state.currentVrm !== null || state.currentFbx !== null;
  }

  function takeBoneRefs(vrm: VRM): void {
    try {
      const humanoid = vrm.humanoid;
      state.headBone = humanoid.getNormalizedBoneNode("head");
      state.neckBone = humanoid.getNormalizedBoneNode("neck");
      state.chestBone = humanoid.getNormalizedBoneNode("chest");
      state.spineBone = humanoid.getNormalizedBoneNode("spine");
      const rest = state.restRotations;
      const pairs = [
        [state.headBone, rest.head],
        [state.neckBone, rest.neck],
        [state.chestBone, rest.chest],
        [state.spineBone, rest.spine],
      ] as const;
      for (const [bone, rotation] of pairs) {
        if (bone) {
          rotation.copy(bone.rotation);
        }
      }
    } catch {
      clearBoneRefs(state);
    }
  }

  function frameVrm(vrm: VRM): void {
    try {
      vrm.scene.updateMatrixWorld(true);
      const humanoid = vrm.humanoid;
      const headNode = humanoid.getRawBoneNode("head") ?? humanoid.getNormalizedBoneNode("head");
      const headPosition = headNode ? headNode.getWorldPosition(new Vector3()) : null;
      const bounds = new Box3().setFromObject(vrm.scene);
      const size = bounds.getSize(new Vector3());
      const centre = bounds.getCenter(new Vector3());
      const target = vrmAimPoint(state.headBone ? headPosition : null, size, centre);
      state.framingTarget = target;
      frameObject(vrm.scene, target);
    } catch {
      // The model stays where the camera happens to look.
    }
  }

  function showVrm(vrm: VRM, custom: boolean): void {
    VRMUtils.removeUnnecessaryVertices(vrm.scene);
    VRMUtils.removeUnnecessaryJoints(vrm.scene);
    removeCurrentModel();
    state.currentVrm = vrm;
    state.currentFbx = null;
    shownIsCustom = custom;
    vrm.scene.position.set(0, 0, 0);
    vrm.scene.rotation.y = flipEnabled ? halfTurn : 0;
    scene.add(vrm.scene);
    applyRelaxPose(state, vrm, armPreferences);
    if (state.isCustomModel) {
      state.autoArmActive = true;
      for (let step = 0; step < 3; step += 1) {
        applyAutoArmPose(vrm, 1 / 60, camera, armPreferences, animation.arms);
      }
    }
    takeBoneRefs(vrm);
    frameVrm(vrm);
    settleSprings(vrm);
    hideStatus(box);
    startup.modelShownAt ??= wallClockNow();
  }

  // Each loader ends true when its model is now on show.
  async function loadVrmModel(url: string, serial: number, custom: boolean, details?: readonly string[]) {
    let vrm: VRM | undefined;
    try {
      const gltf = await gltfLoader.loadAsync(withCacheBuster(url));
      vrm = gltf.userData.vrm as VRM | undefined;
      if (serial !== loadSerial || !vrm) {
        releaseModel(gltf.scene);
      }
    } catch (error) {
      if (serial === loadSerial) {
        showStatus(box, vrmFailedText(error, url, details));
      }
      return false;
    }
    if (serial !== loadSerial) {
      return false;
    }
    if (!vrm) {
      showStatus(box, notVrmText);
      return false;
    }
    showVrm(vrm, custom);
    return true;
  }

  function showFbx(object: Object3D, custom: boolean): void {
    removeCurrentModel();
    state.currentFbx = object;
    state.currentVrm = null;
    shownIsCustom = custom;
    object.position.set(0, 0, 0);
    object.rotation.y = flipEnabled ? halfTurn : 0;
    try {
      const height = new Box3().setFromObject(object).getSize(new Vector3()).y;
      object.scale.setScalar(fbxScaleFor(height));
    } catch {
      // The model keeps the scale of its file.
    }
    scene.add(object);
    try {
      frameObject(object);
    } catch {
      // Shown where the camera happens to look.
    }
    hideStatus(box);
    startup.modelShownAt ??= wallClockNow();
  }

  async function loadFbxModel(url: string, serial: number, custom: boolean) {
    let object: Object3D;
    try {
      object = await (await fbxReader()).loadAsync(withCacheBuster(url));
    } catch (error) {
      if (serial === loadSerial) {
        showStatus(box, fbxFailedText(error, url));
      }
      return false;
    }
    if (serial !== loadSerial) {
      releaseModel(object);
      return false;
    }
    showFbx(object, custom);
    return true;
  }

  async function loadModelByUrl(url: string, details?: readonly string[]): Promise<void> {
    loadSerial += 1;
    const serial = loadSerial;
    const custom = isCustomLoad(details);
    state.isCustomModel = custom;
    state.autoArmActive = false;
    let shown = false;
    try {
      shown = isFbxUrl(url)
        ? await loadFbxModel(url, serial, custom)
        : await loadVrmModel(url, serial, custom, details);
    } catch (error) {
      // A file that did load broke while being prepared, somewhere inside the libraries.
      if (serial === loadSerial) {
        showStatus(box, isFbxUrl(url) ? fbxFailedText(error, url) : vrmFailedText(error, url, details));
      }
    }
    // After a failed load the model on show keeps its own marking, and a user's own VRM its
    // auto-arm pose.
    if (!shown && serial === loadSerial) {
      state.isCustomModel = shownIsCustom;
      if (shownIsCustom && state.currentVrm) {
        applyRelaxPose(state, state.currentVrm, armPreferences);
      }
    }
  }

  // Runs a load and tells whether it is still the newest one when it ends.
  async function loadAndCheck(url: string, details: readonly string[]): Promise<boolean> {
    const loading = loadModelByUrl(url, details);
    const serial = loadSerial;
    await loading;
    return serial === loadSerial;
  }

  async function loadDefaultModelSearch(): Promise<void> {
    setFlipPref(true);
    setArmRelax(1);
    const probe = await probeDefaultModel();
    const newest = await loadAndCheck(probe.url, probe.details);
    if (newest && !modelShown()) {
      showStatus(box, notFoundText(probe.details));
    }
  }

  async function loadStartupModel(): Promise<void> {
    if (customPath === undefined) {
      await loadDefaultModelSearch();
      return;
    }
    let url = customPath;
    if (hasDesktopRuntime()) {
      try {
        url = localFileUrl(customPath);
      } catch {
        // Keeps the plain path; its load then fails and the default search follows.
      }
    }
    const newest = await loadAndCheck(url, [`custom: ${customPath}`]);
    if (newest && !modelShown()) {
      writeCustomModelPath(undefined);
      await loadDefaultModelSearch();
    }
  }

  function resizeRenderer(): void {
    const app = document.querySelector<HTMLElement>(".app");
    const width = app ? app.getBoundingClientRect().width : window.innerWidth;
    const height = app ? app.getBoundingClientRect().height : window.innerHeight;
    const size = drawingBufferSize(width, height, window.devicePixelRatio);
    renderer.setPixelRatio(size.pixelRatio);
    // The canvas's display size belongs to the stylesheet.
    renderer.setSize(size.width, size.height, false);
    camera.aspect = size.width / size.height;
    camera.updateProjectionMatrix();
  }

  function onCanvasPointerMove(event: PointerEvent): void {
    const target = pointerTarget(event.clientX, event.clientY, view.getBoundingClientRect());
    if (target) {
      state.gazeState.tx = target.tx;
      state.gazeState.ty = target.ty;
    }
  }

  void loadStartupModel();

  const clock = new Clock();
  resizeRenderer();
  const app = document.querySelector<HTMLElement>(".app");
  if (app && typeof ResizeObserver !== "undefined") {
    new ResizeObserver(() => resizeRenderer()).observe(app);
  }
  canvas.addEventListener("pointermove", onCanvasPointerMove);

  const renderFrame = createRenderFrame(
    animation,
    clock,
    () => {
      renderer.render(scene, camera);
      if (startup.firstModelFrameAt === null && modelShown()) {
        startup.firstModelFrameAt = wallClockNow();
      }
    },
    (step) => requestAnimationFrame(step),
  );
  requestAnimationFrame(renderFrame);

  const handle: AvatarViewerHandle = {
    setSpeaking(speaking: boolean) {
      state.isSpeaking = speaking === true;
    },
    setMouth(level: number) {
      // A level that is not a number would poison the smoothing for good.
      state.mouthLevel = Number.isNaN(level) ? 0 : Math.min(1, Math.max(0, level));
    },
    setPhoneme(viseme: string) {
      state.phoneme = String(viseme);
    },
    setEmotion(emotion: string) {
      state.currentEmotion = String(emotion);
    },
    async loadModel(url: string) {
      showStatus(box, loadingText);
      await loadModelByUrl(url, ["custom"]);
    },
    async loadDefaultModel() {
      await loadDefaultModelSearch();
    },
    setModelFlip(flipped: boolean) {
      const root = state.currentVrm?.scene ?? state.currentFbx;
      if (root) {
        root.rotation.y = flipped ? halfTurn : 0;
      }
      if (state.currentVrm) {
        settleSprings(state.currentVrm);
      }
    },
    refreshRelaxPose() {
      if (state.currentVrm) {
        applyRelaxPose(state, state.currentVrm, armPreferences);
      }
    },
  };
  exposeForAutomation(handle, state, camera, renderer, canvas, startup);
  return handle;
}
