// Finding, loading and replacing the model on show. Loads are not queued: the newest one started
// wins, and an older one that ends later is dropped without touching the model or the status
// box. Once a file is read, the rest of its load runs in one piece between two frames.

import { type VRM, VRMLoaderPlugin, VRMUtils } from "@pixiv/three-vrm";
import { Box3, FileLoader, LoaderUtils, type Object3D, Vector3, type WebGLRenderer } from "three";
import type { FBXLoader } from "three/addons/loaders/FBXLoader.js";
import { type GLTF, GLTFLoader } from "three/addons/loaders/GLTFLoader.js";

import {
  type AnimationContext,
  type ArmPreferences,
  applyAutoArmPose,
  applyRelaxPose,
} from "../animation";
import { markStartup, type StartupMarks } from "./automation_seam";
import { isCustomLoad, isFbxUrl, withCacheBuster } from "./cache_buster";
import { fbxScaleFor } from "./fbx_scale";
import type { FramingRig } from "./framing_rig";
import { createGpuUpload, dropCpuCopiesOnceUploaded } from "./gpu_upload";
import { probeDefaultModel } from "./probe";
import { hideStatus, showStatus } from "./status_box";
import {
  fbxFailedText,
  loadingText,
  notFoundText,
  notVrmText,
  vrmFailedText,
} from "./status_texts";
import { clearBoneRefs, type ViewerState } from "./viewer_state";

const halfTurn = Math.PI;

// The model preferences that loading reads and the default search resets.
export interface ModelPreferences {
  arms: ArmPreferences;
  flipped(): boolean;
  // Flip on and arm relax 1, stored, before every default model search.
  resetForDefaultModel(): void;
  forgetCustomPath(): void;
}

export interface ModelLoadingParts {
  rig: FramingRig;
  state: ViewerState;
  animation: AnimationContext;
  statusBox: HTMLElement;
  startup: StartupMarks;
  prefs: ModelPreferences;
  renderer: WebGLRenderer;
}

// The model the user chose earlier: its stored path and the URL it is read from.
export interface StoredModel {
  path: string;
  url: string;
}

export interface ModelLoading {
  modelShown(): boolean;
  loadStartupModel(stored: StoredModel | undefined): Promise<void>;
  loadModel(url: string): Promise<void>;
  loadDefaultModel(): Promise<void>;
  setModelFlip(flipped: boolean): void;
  refreshRelaxPose(): void;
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

function takeBoneRefs(state: ViewerState, vrm: VRM): void {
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

export function createModelLoading(parts: ModelLoadingParts): ModelLoading {
  const { rig, state, animation, statusBox: box, startup, prefs } = parts;
  const { scene, camera } = rig;
  const gpu = createGpuUpload(parts.renderer, scene, camera);

  const gltfLoader = new GLTFLoader();
  // A plug-in instance per parse: the loader calls this factory for every file it reads.
  gltfLoader.register((parser) => new VRMLoaderPlugin(parser));
  // The FBX reader is a module of its own, fetched with the first FBX file: the default avatar
  // is a VRM, and start-up neither parses nor keeps that code.
  let fbxLoader: Promise<FBXLoader> | undefined;
  const fbxReader = (): Promise<FBXLoader> => {
    fbxLoader ??= import("three/addons/loaders/FBXLoader.js").then(
      (module) => new module.FBXLoader(),
    );
    fbxLoader.catch(() => {
      fbxLoader = undefined;
    });
    return fbxLoader;
  };

  // The download and the parse apart, so that start-up can tell which of the two it waits on.
  async function readGltf(url: string): Promise<GLTF> {
    const fileLoader = new FileLoader(gltfLoader.manager);
    fileLoader.setResponseType("arraybuffer");
    fileLoader.setRequestHeader(gltfLoader.requestHeader);
    fileLoader.setWithCredentials(gltfLoader.withCredentials);
    const data = await fileLoader.loadAsync(url);
    markStartup(startup, "fetchedAt");
    const gltf = await gltfLoader.parseAsync(data, LoaderUtils.extractUrlBase(url));
    markStartup(startup, "parsedAt");
    return gltf;
  }

  let loadSerial = 0;
  // Whether the model on show is the user's own, for restoring after a failed load.
  let shownIsCustom = false;
  // What the model on show was loaded from: it keeps no CPU copy of what it uploaded, so a
  // restored context gets it read afresh.
  let shownFrom: { url: string; details?: readonly string[] } | null = null;
  parts.renderer.domElement.addEventListener("webglcontextrestored", () => {
    if (shownFrom === null || !modelShown()) {
      return;
    }
    const { url, details } = shownFrom;
    removeCurrentModel();
    void loadModelByUrl(url, details);
  });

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

  // What a read model needs before it can be drawn, done while the model on show stays drawn;
  // ends false when a newer load started meanwhile.
  async function prepareModel(root: Object3D, serial: number): Promise<boolean> {
    await gpu.prepare(root);
    markStartup(startup, "compiledAt");
    if (serial !== loadSerial) {
      releaseModel(root);
      return false;
    }
    dropCpuCopiesOnceUploaded(root);
    return true;
  }

  function showVrm(vrm: VRM, custom: boolean): void {
    removeCurrentModel();
    state.currentVrm = vrm;
    state.currentFbx = null;
    shownIsCustom = custom;
    vrm.scene.position.set(0, 0, 0);
    vrm.scene.rotation.y = prefs.flipped() ? halfTurn : 0;
    scene.add(vrm.scene);
    applyRelaxPose(state, vrm, prefs.arms);
    if (state.isCustomModel) {
      state.autoArmActive = true;
      for (let step = 0; step < 3; step += 1) {
        applyAutoArmPose(vrm, 1 / 60, camera, prefs.arms, animation.arms);
      }
    }
    takeBoneRefs(state, vrm);
    rig.frameVrm(vrm, state);
    settleSprings(vrm);
    hideStatus(box);
    markStartup(startup, "modelShownAt");
  }

  // Each loader ends true when its model is now on show.
  async function loadVrmModel(
    url: string,
    serial: number,
    custom: boolean,
    details?: readonly string[],
  ) {
    let vrm: VRM | undefined;
    try {
      const gltf = await readGltf(withCacheBuster(url));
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
    VRMUtils.removeUnnecessaryVertices(vrm.scene);
    VRMUtils.removeUnnecessaryJoints(vrm.scene);
    if (!(await prepareModel(vrm.scene, serial))) {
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
    object.rotation.y = prefs.flipped() ? halfTurn : 0;
    try {
      const height = new Box3().setFromObject(object).getSize(new Vector3()).y;
      object.scale.setScalar(fbxScaleFor(height));
    } catch {
      // The model keeps the scale of its file.
    }
    scene.add(object);
    try {
      rig.frameObject(object);
    } catch {
      // Shown where the camera happens to look.
    }
    hideStatus(box);
    markStartup(startup, "modelShownAt");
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
    if (!(await prepareModel(object, serial))) {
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
        showStatus(
          box,
          isFbxUrl(url) ? fbxFailedText(error, url) : vrmFailedText(error, url, details),
        );
      }
    }
    if (shown) {
      shownFrom = { url, details };
    }
    // After a failed load the model on show keeps its own marking, and a user's own VRM its
    // auto-arm pose.
    if (!shown && serial === loadSerial) {
      state.isCustomModel = shownIsCustom;
      if (shownIsCustom && state.currentVrm) {
        applyRelaxPose(state, state.currentVrm, prefs.arms);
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

  async function loadDefaultModel(): Promise<void> {
    prefs.resetForDefaultModel();
    const probe = await probeDefaultModel();
    const newest = await loadAndCheck(probe.url, probe.details);
    if (newest && !modelShown()) {
      showStatus(box, notFoundText(probe.details));
    }
  }

  async function loadStartupModel(stored: StoredModel | undefined): Promise<void> {
    if (stored === undefined) {
      await loadDefaultModel();
      return;
    }
    const newest = await loadAndCheck(stored.url, [`custom: ${stored.path}`]);
    if (newest && !modelShown()) {
      prefs.forgetCustomPath();
      await loadDefaultModel();
    }
  }

  return {
    modelShown,
    loadStartupModel,
    async loadModel(url: string) {
      showStatus(box, loadingText);
      await loadModelByUrl(url, ["custom"]);
    },
    loadDefaultModel,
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
        applyRelaxPose(state, state.currentVrm, prefs.arms);
      }
    },
  };
}
