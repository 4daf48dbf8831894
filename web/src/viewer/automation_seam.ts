// Only while a WebDriver session drives the web view (the program's automation switch): the
// viewer handle and a read-only view of the model on show, for the end-to-end tests. In normal
// use navigator.webdriver is false and nothing is exposed.

import { Box3, type Camera, type Object3D, Vector3, type WebGLRenderer } from "three";

import type { AvatarViewerHandle } from "../viewer_handle";
import type { ViewerState } from "./viewer_state";

export interface ViewerSnapshot {
  model: "vrm" | "fbx" | null;
  vrmVersion: string | null;
  isCustomModel: boolean;
  autoArmActive: boolean;
  relaxPose: boolean;
  turn: number | null;
  scale: number | null;
  framingTarget: [number, number, number] | null;
  // Size of the model's box, and where its head is drawn in the canvas (CSS pixels).
  bounds: [number, number, number] | null;
  headOnCanvas: [number, number] | null;
  camera: [number, number, number];
  emotion: string;
  mouthLevel: number;
  blinking: boolean;
  gaze: { x: number; y: number; tx: number; ty: number };
  // What the renderer holds on the GPU, when it reports it.
  gpu: {
    geometries: number;
    textures: number;
    programs: number;
    frames: number;
    calls: number;
    triangles: number;
  } | null;
  // Start-up marks on the wall clock (ms since 1970): when the first model was added to the
  // scene and when the first frame with it was rendered; null until then.
  startup: StartupMarks;
}

// Each mark is taken once, by the first load that gets there; the optional ones show where the
// time between the page's start and the first frame with the model goes.
export interface StartupMarks {
  // The model's bytes arrived; the glTF and its VRM data are parsed.
  fetchedAt?: number;
  parsedAt?: number;
  // Its shader programs are compiled, before it enters the scene.
  compiledAt?: number;
  modelShownAt: number | null;
  // The first frame with the model began to render.
  firstModelFrameStartAt?: number;
  firstModelFrameAt: number | null;
}

export function markStartup(marks: StartupMarks, mark: keyof StartupMarks): void {
  marks[mark] ??= wallClockNow();
}

export function wallClockNow(): number {
  return performance.timeOrigin + performance.now();
}

export interface ViewerAutomation {
  handle: AvatarViewerHandle;
  snapshot(): ViewerSnapshot;
  modelRoot(): Object3D | null;
  // Starts the next blink at once.
  blinkNow(): void;
}

declare global {
  interface Window {
    hearthkinViewer?: ViewerAutomation;
  }
}

function headOnCanvas(
  state: ViewerState,
  camera: Camera,
  canvas?: HTMLCanvasElement,
): [number, number] | null {
  if (!state.headBone || !canvas) {
    return null;
  }
  const box = canvas.getBoundingClientRect();
  const point = state.headBone.getWorldPosition(new Vector3()).project(camera);
  return [((point.x + 1) / 2) * box.width, ((1 - point.y) / 2) * box.height];
}

export function viewerSnapshot(
  state: ViewerState,
  camera: Camera,
  renderer?: WebGLRenderer,
  canvas?: HTMLCanvasElement,
  startup: StartupMarks = { modelShownAt: null, firstModelFrameAt: null },
): ViewerSnapshot {
  const root = state.currentVrm?.scene ?? state.currentFbx;
  const target = state.framingTarget;
  const size = root ? new Box3().setFromObject(root).getSize(new Vector3()) : null;
  return {
    model: state.currentVrm ? "vrm" : state.currentFbx ? "fbx" : null,
    vrmVersion: state.currentVrm?.meta?.metaVersion ?? null,
    isCustomModel: state.isCustomModel,
    autoArmActive: state.autoArmActive,
    relaxPose: state.relaxBones !== null,
    turn: root ? root.rotation.y : null,
    scale: root ? root.scale.y : null,
    framingTarget: target ? [target.x, target.y, target.z] : null,
    bounds: size ? [size.x, size.y, size.z] : null,
    headOnCanvas: headOnCanvas(state, camera, canvas),
    camera: [camera.position.x, camera.position.y, camera.position.z],
    emotion: state.currentEmotion,
    mouthLevel: state.mouthLevel,
    blinking: state.blinking,
    gaze: { ...state.gazeState },
    gpu: renderer?.info
      ? {
          geometries: renderer.info.memory.geometries,
          textures: renderer.info.memory.textures,
          programs: renderer.info.programs?.length ?? 0,
          frames: renderer.info.render.frame,
          calls: renderer.info.render.calls,
          triangles: renderer.info.render.triangles,
        }
      : null,
    startup: { ...startup },
  };
}

export function exposeForAutomation(
  handle: AvatarViewerHandle,
  state: ViewerState,
  camera: Camera,
  renderer: WebGLRenderer,
  canvas: HTMLCanvasElement,
  startup: StartupMarks,
): void {
  if (typeof navigator === "undefined" || navigator.webdriver !== true) {
    return;
  }
  window.hearthkinViewer = {
    handle,
    snapshot: () => viewerSnapshot(state, camera, renderer, canvas, startup),
    modelRoot: () => state.currentVrm?.scene ?? state.currentFbx,
    blinkNow: () => {
      state.nextBlinkAfter = 0;
    },
  };
}
