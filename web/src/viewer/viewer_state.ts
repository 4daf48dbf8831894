// The viewer's private state. Speaking, mouth, viseme, emotion, blink and gaze values outlive a
// change of model; the bone references, the relax state and the framing target belong to the
// model on show and are cleared with it.

import type { VRM } from "@pixiv/three-vrm";
import { Euler, type Object3D, type Quaternion, type Vector3 } from "three";

export type RelaxKey =
  "lShoulder" | "rShoulder" | "lUpper" | "rUpper" | "lLower" | "rLower" | "lHand" | "rHand";

export type RelaxBones = Record<RelaxKey, Object3D | null>;
export type RelaxBase = Record<RelaxKey, Quaternion>;

export interface RestRotations {
  head: Euler;
  neck: Euler;
  chest: Euler;
  spine: Euler;
}

export interface GazeState {
  x: number;
  y: number;
  tx: number;
  ty: number;
}

export interface ViewerState {
  currentVrm: VRM | null;
  currentFbx: Object3D | null;
  isSpeaking: boolean;
  mouthLevel: number;
  mouthSmoothed: number;
  phoneme: string;
  currentEmotion: string;
  emotionTarget: number;
  emotionWeight: number;
  blinkTimer: number;
  blinkPhase: number;
  blinking: boolean;
  nextBlinkAfter: number;
  isCustomModel: boolean;
  autoArmActive: boolean;
  headBone: Object3D | null;
  neckBone: Object3D | null;
  chestBone: Object3D | null;
  spineBone: Object3D | null;
  restRotations: RestRotations;
  relaxBones: RelaxBones | null;
  relaxBase: RelaxBase | null;
  framingTarget: Vector3 | null;
  gazeState: GazeState;
}

// The pause before the next blink: 2.5 to 5 seconds.
export function nextBlinkPause(random: () => number): number {
  return 2.5 + 2.5 * random();
}

export function createViewerState(random: () => number = Math.random): ViewerState {
  return {
    currentVrm: null,
    currentFbx: null,
    isSpeaking: false,
    mouthLevel: 0,
    mouthSmoothed: 0,
    phoneme: "aa",
    currentEmotion: "neutral",
    emotionTarget: 0,
    emotionWeight: 0,
    blinkTimer: 0,
    blinkPhase: 0,
    blinking: false,
    nextBlinkAfter: nextBlinkPause(random),
    isCustomModel: false,
    autoArmActive: false,
    headBone: null,
    neckBone: null,
    chestBone: null,
    spineBone: null,
    restRotations: { head: new Euler(), neck: new Euler(), chest: new Euler(), spine: new Euler() },
    relaxBones: null,
    relaxBase: null,
    framingTarget: null,
    gazeState: { x: 0, y: 0, tx: 0, ty: 0 },
  };
}

export function clearBoneRefs(state: ViewerState): void {
  state.headBone = null;
  state.neckBone = null;
  state.chestBone = null;
  state.spineBone = null;
  state.relaxBones = null;
  state.relaxBase = null;
  state.framingTarget = null;
  state.autoArmActive = false;
}
