// The renderer's side of the viewer: the drawing buffer kept at the size of the page, and one
// frame step and one render on every animation frame, with or without a model.

import { Clock, type PerspectiveCamera, type Scene, type WebGLRenderer } from "three";

import { type AnimationContext, createRenderFrame } from "../animation";
import { markStartup, type StartupMarks } from "./automation_seam";
import { drawingBufferSize } from "./drawing_buffer";

export interface FrameLoopParts {
  renderer: WebGLRenderer;
  scene: Scene;
  camera: PerspectiveCamera;
  animation: AnimationContext;
  startup: StartupMarks;
  modelShown(): boolean;
}

function resizeRenderer(renderer: WebGLRenderer, camera: PerspectiveCamera): void {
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

// Runs from here to the end of the page.
export function startFrameLoop(parts: FrameLoopParts): void {
  const { renderer, scene, camera, animation, startup } = parts;
  const clock = new Clock();
  resizeRenderer(renderer, camera);
  const app = document.querySelector<HTMLElement>(".app");
  if (app && typeof ResizeObserver !== "undefined") {
    new ResizeObserver(() => resizeRenderer(renderer, camera)).observe(app);
  }

  const renderFrame = createRenderFrame(
    animation,
    clock,
    () => {
      const firstWithModel = startup.firstModelFrameAt === null && parts.modelShown();
      if (firstWithModel) {
        markStartup(startup, "firstModelFrameStartAt");
      }
      renderer.render(scene, camera);
      if (firstWithModel) {
        markStartup(startup, "firstModelFrameAt");
      }
    },
    (step) => requestAnimationFrame(step),
  );
  requestAnimationFrame(renderFrame);
}
