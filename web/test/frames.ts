// Animation frames run by hand, at chosen times.

import { vi } from "vitest";

export interface FrameQueue {
  pending(): number;
  // Runs the frames requested so far with the timestamp t.
  run(t: number): void;
}

export function installFrameQueue(): FrameQueue {
  let queue: FrameRequestCallback[] = [];
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => {
    queue.push(callback);
    return queue.length;
  });
  return {
    pending: () => queue.length,
    run: (t: number) => {
      const due = queue;
      queue = [];
      due.forEach((callback) => callback(t));
    },
  };
}
