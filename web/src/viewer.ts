// The avatar viewer: a transparent WebGL view with one camera, five lights and at most one
// model (VRM or FBX). It puts together the framing rig, the model loading and the frame loop,
// and hands out the one handle the rest of the page uses. It never fails to its callers: every
// failure ends as a text in the status box beside the canvas.

import { ColorManagement, NoToneMapping, SRGBColorSpace, WebGLRenderer } from "three";

import { type AnimationContext, createAnimationContext } from "./animation";
import { hasDesktopRuntime, localFileUrl } from "./bridge";
import { readCustomModelPath, writeCustomModelPath } from "./local_preferences";
import { pageElements } from "./page_elements";
import type { PageState } from "./page_state";
import { setArmRelax, setFlipPref } from "./preference_controls";
import { exposeForAutomation, type StartupMarks } from "./viewer/automation_seam";
import { pointerTarget } from "./viewer/drawing_buffer";
import { startFrameLoop } from "./viewer/frame_loop";
import { createFramingRig } from "./viewer/framing_rig";
import {
  createModelLoading,
  type ModelPreferences,
  type StoredModel,
} from "./viewer/model_loading";
import { showStatus } from "./viewer/status_box";
import { errorText, loadingText, webglFailedPrefix } from "./viewer/status_texts";
import { createViewerState, type ViewerState } from "./viewer/viewer_state";
import type { AvatarViewerHandle } from "./viewer_handle";

try {
  ColorManagement.enabled = true;
} catch {
  // Colours are then a little off; the avatar still shows.
}

// What the model loading reads of the page's preferences, and the reset before a default search.
function modelPreferencesOf(page: PageState): ModelPreferences {
  const prefs = page.preferences;
  return {
    arms: {
      relaxWeight: () => prefs.armRelaxWeight,
      forwardValue: () => prefs.armForwardValue,
      outwardValue: () => prefs.armOutwardValue,
    },
    flipped: () => prefs.flipEnabled,
    resetForDefaultModel() {
      setFlipPref(page, true);
      setArmRelax(page, 1);
    },
    forgetCustomPath() {
      writeCustomModelPath(undefined);
    },
  };
}

// The stored path is read through the local-file scheme inside the desktop shell; a path that
// cannot be turned into its URL is tried as it is, fails, and the default search follows.
function storedModel(path: string | undefined): StoredModel | undefined {
  if (path === undefined) {
    return undefined;
  }
  let url = path;
  if (hasDesktopRuntime()) {
    try {
      url = localFileUrl(path);
    } catch {
      // Keeps the plain path.
    }
  }
  return { path, url };
}

export function createAvatarViewer(page: PageState): AvatarViewerHandle | undefined {
  const modelPreferences = modelPreferencesOf(page);
  const canvas = pageElements.vrmCanvas();
  const statusBox = pageElements.vrmFallback();
  if (!canvas || !statusBox) {
    return undefined;
  }
  const customPath = readCustomModelPath();
  showStatus(statusBox, loadingText);

  let renderer: WebGLRenderer;
  try {
    renderer = new WebGLRenderer({
      canvas,
      antialias: true,
      alpha: true,
      powerPreference: "high-performance",
    });
  } catch (error) {
    showStatus(statusBox, webglFailedPrefix + errorText(error));
    return undefined;
  }
  renderer.setClearColor(0x000000, 0);
  renderer.outputColorSpace = SRGBColorSpace;
  renderer.toneMapping = NoToneMapping;

  const rig = createFramingRig();
  const state: ViewerState = createViewerState();
  const animation: AnimationContext = createAnimationContext(
    state,
    rig.camera,
    modelPreferences.arms,
    () => page.pageConfig?.gaze_follow_cursor === true,
  );
  // For the start-up benchmark: read only through the automation seam.
  const startup: StartupMarks = { modelShownAt: null, firstModelFrameAt: null };
  const models = createModelLoading({
    rig,
    state,
    animation,
    statusBox,
    startup,
    prefs: modelPreferences,
    renderer,
  });

  void models.loadStartupModel(storedModel(customPath));

  startFrameLoop({
    renderer,
    scene: rig.scene,
    camera: rig.camera,
    animation,
    startup,
    modelShown: models.modelShown,
  });
  canvas.addEventListener("pointermove", (event: PointerEvent) => {
    const target = pointerTarget(event.clientX, event.clientY, canvas.getBoundingClientRect());
    if (target) {
      state.gazeState.tx = target.tx;
      state.gazeState.ty = target.ty;
    }
  });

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
    loadModel: (url: string) => models.loadModel(url),
    loadDefaultModel: () => models.loadDefaultModel(),
    setModelFlip: (flipped: boolean) => models.setModelFlip(flipped),
    refreshRelaxPose: () => models.refreshRelaxPose(),
  };
  exposeForAutomation(handle, state, rig.camera, renderer, canvas, startup);
  return handle;
}
