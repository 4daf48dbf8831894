// The avatar's frame step: breathing and sway, the head toward camera and pointer, blinking,
// the mouth from the speech level, the emotion on the face, the model's own update (spring
// bones, look-at, materials), then the arms; and the drawing of the frame.

import type { VRM } from "@pixiv/three-vrm";
import { type Camera, Vector3 } from "three";

import {
  type ArmPreferences,
  type ArmScratch,
  applyAutoArmPose,
  applyRelaxSway,
  createArmScratch,
} from "./animation/arms";
import { stepBlink } from "./animation/blink";
import { emotionTargetFor, writeExpressions, type ExpressionInputs } from "./animation/expressions";
import { applyIdleMotion, type IdleScratch } from "./animation/idle_motion";
import { mirrorSign } from "./animation/model_axes";
import { stepMouth } from "./animation/mouth";
import {
  cappedStep,
  emotionSmoothingBase,
  gazeSmoothingBase,
  smoothingFactor,
} from "./animation/smoothing";
import type { ViewerState } from "./viewer/viewer_state";

export { applyAutoArmPose, applyRelaxPose, aimBoneAt, type ArmPreferences } from "./animation/arms";

export interface AnimationContext {
  state: ViewerState;
  camera: Camera;
  prefs: ArmPreferences;
  // Whether the configuration is loaded and asks the gaze to follow the pointer.
  gazeFollowing(): boolean;
  random(): number;
  arms: ArmScratch;
  idle: IdleScratch;
  expressionInputs: ExpressionInputs;
}

export function createAnimationContext(
  state: ViewerState,
  camera: Camera,
  prefs: ArmPreferences,
  gazeFollowing: () => boolean,
  random: () => number = Math.random,
): AnimationContext {
  return {
    state,
    camera,
    prefs,
    gazeFollowing,
    random,
    arms: createArmScratch(),
    idle: { cameraPosition: new Vector3(), turn: { pitch: 0, yaw: 0 } },
    expressionInputs: {
      emotion: "neutral",
      emotionWeight: 0,
      gx: 0,
      gy: 0,
      blink: 0,
      mouth: 0,
      phoneme: "aa",
    },
  };
}

// Step 2 of the frame, for the VRM model on show; dt is already capped, t is uncapped.
export function animateVrm(ctx: AnimationContext, vrm: VRM, dt: number, t: number): void {
  const state = ctx.state;
  vrm.scene.position.y = 0;

  const gazeFollowing = ctx.gazeFollowing();
  const gaze = state.gazeState;
  if (gazeFollowing) {
    const g = smoothingFactor(gazeSmoothingBase, dt);
    gaze.x += (gaze.tx - gaze.x) * g;
    gaze.y += (gaze.ty - gaze.y) * g;
  }

  const amplitude = state.isSpeaking ? 1 : 0.35;
  applyIdleMotion(state, t, amplitude, gazeFollowing, ctx.camera, mirrorSign(vrm), ctx.idle);

  const mouth = stepMouth(state, t);
  const blink = stepBlink(state, dt, ctx.random);

  const manager = vrm.expressionManager;
  if (manager) {
    state.emotionTarget = emotionTargetFor(state.currentEmotion);
    const e = smoothingFactor(emotionSmoothingBase, dt);
    state.emotionWeight += (state.emotionTarget - state.emotionWeight) * e;
    const inputs = ctx.expressionInputs;
    inputs.emotion = state.currentEmotion;
    inputs.emotionWeight = state.emotionWeight;
    inputs.gx = gazeFollowing ? gaze.x : 0;
    inputs.gy = gazeFollowing ? gaze.y : 0;
    inputs.blink = blink;
    inputs.mouth = mouth;
    inputs.phoneme = state.phoneme;
    writeExpressions(manager, inputs);
  }

  vrm.update(dt);

  // After the update: these normalized-bone turns reach the raw bones at the next update.
  if (state.autoArmActive) {
    applyAutoArmPose(vrm, dt, ctx.camera, ctx.prefs, ctx.arms);
  } else if (state.relaxBones && state.relaxBase && ctx.prefs.relaxWeight() > 0) {
    applyRelaxSway(state, vrm, dt, t, amplitude, ctx.prefs, ctx.arms);
  }
}

export interface FrameClock {
  getDelta(): number;
  readonly elapsedTime: number;
}

// The frame loop's step; it asks for the next frame even when a model's update throws, so one
// bad frame never stops the drawing for good.
export function createRenderFrame(
  ctx: AnimationContext,
  clock: FrameClock,
  draw: () => void,
  requestFrame: (step: () => void) => void,
): () => void {
  const renderFrame = (): void => {
    try {
      const dt = cappedStep(clock.getDelta());
      const vrm = ctx.state.currentVrm;
      if (vrm) {
        animateVrm(ctx, vrm, dt, clock.elapsedTime);
      }
      draw();
    } finally {
      requestFrame(renderFrame);
    }
  };
  return renderFrame;
}
