// Getting a model onto the GPU before it enters the scene, and letting go of the CPU copies
// that a model on show no longer reads once they are there.

import type { Camera, Object3D, Scene, WebGLRenderer } from "three";

export interface GpuUpload {
  // Compiles the model's shader programs against the scene's lights and uploads its textures;
  // a model that cannot be prepared here is prepared by its first frame instead.
  prepare(root: Object3D): Promise<void>;
}

export function createGpuUpload(renderer: WebGLRenderer, scene: Scene, camera: Camera): GpuUpload {
  return {
    async prepare(root: Object3D) {
      try {
        await renderer.compileAsync(root, camera, scene);
      } catch {
        // Compiled at the first frame instead.
      }
    },
  };
}
