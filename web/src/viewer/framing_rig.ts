// The viewer's scene with its camera and five lights, and the aiming of camera and moving lights
// at the model on show. Only framing moves the camera and the lights.

import type { VRM } from "@pixiv/three-vrm";
import {
  AmbientLight,
  Box3,
  DirectionalLight,
  HemisphereLight,
  type Object3D,
  PerspectiveCamera,
  PointLight,
  Scene,
  Vector3,
} from "three";

import { framingFor, vrmAimPoint } from "./framing";
import type { ViewerState } from "./viewer_state";

const cameraFov = 30;

export interface FramingRig {
  readonly scene: Scene;
  readonly camera: PerspectiveCamera;
  // Aims at the box centre, or at the given point.
  frameObject(object: Object3D, aim?: Vector3): void;
  // Aims at the head lowered by 8 % of the height and stores that as the framing target; a
  // model that breaks the measuring stays where the camera happens to look.
  frameVrm(vrm: VRM, state: ViewerState): void;
}

export function createFramingRig(): FramingRig {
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

  function frameVrm(vrm: VRM, state: ViewerState): void {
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

  return { scene, camera, frameObject, frameVrm };
}
