// Breathing and sway of spine, chest, neck and head, and the head's turn toward the camera and
// the pointer. Every angle is written afresh from the pose as loaded; roll is left alone.

import type { Camera, Vector3 } from "three";

import type { ViewerState } from "../viewer/viewer_state";
import type { AxisSign } from "./model_axes";

export interface HeadTurn {
  pitch: number;
  yaw: number;
}

// The head's offsets from its rest pose. `toCamera` is the unit vector from the framing target
// to the camera, or none without a framing target.
export function headTurn(
  t: number,
  amplitude: number,
  toCamera: Vector3 | null,
  gaze: { x: number; y: number } | null,
  out: HeadTurn,
): HeadTurn {
  out.pitch = Math.sin(2.4 * t) * 0.035 * amplitude;
  out.yaw = Math.sin(1.3 * t) * 0.06;
  if (toCamera) {
    out.yaw += 0.25 * toCamera.x;
    out.pitch -= 0.15 * toCamera.y;
  }
  if (gaze) {
    out.yaw += 0.14 * gaze.x;
    out.pitch -= 0.1 * gaze.y;
  }
  return out;
}

export interface IdleScratch {
  cameraPosition: Vector3;
  turn: HeadTurn;
}

export function applyIdleMotion(
  state: ViewerState,
  t: number,
  amplitude: number,
  gazeFollowing: boolean,
  camera: Camera,
  sign: AxisSign,
  scratch: IdleScratch,
): void {
  const rest = state.restRotations;
  if (state.spineBone) {
    state.spineBone.rotation.x = rest.spine.x + sign * Math.sin(0.8 * t) * 0.025 * amplitude;
    state.spineBone.rotation.y = rest.spine.y + Math.sin(0.6 * t) * 0.02;
  }
  if (state.chestBone) {
    state.chestBone.rotation.x = rest.chest.x + sign * Math.sin(1.2 * t) * 0.03 * amplitude;
  }
  if (state.neckBone) {
    state.neckBone.rotation.y = rest.neck.y + Math.sin(0.55 * t) * 0.05;
  }
  if (state.headBone) {
    let toCamera: Vector3 | null = null;
    if (state.framingTarget) {
      toCamera = camera
        .getWorldPosition(scratch.cameraPosition)
        .sub(state.framingTarget)
        .normalize();
    }
    const turn = headTurn(
      t,
      amplitude,
      toCamera,
      gazeFollowing ? state.gazeState : null,
      scratch.turn,
    );
    state.headBone.rotation.x = rest.head.x + sign * turn.pitch;
    state.headBone.rotation.y = rest.head.y + turn.yaw;
  }
}
