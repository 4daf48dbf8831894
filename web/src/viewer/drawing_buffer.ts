// The renderer's drawing-buffer size for the page's box, and the pointer's gaze target.

export interface BufferSize {
  width: number;
  height: number;
  pixelRatio: number;
}

export function drawingBufferSize(
  width: number,
  height: number,
  devicePixelRatio?: number,
): BufferSize {
  return {
    width: Math.max(1, Math.floor(width)),
    height: Math.max(1, Math.floor(height)),
    // A pixel ratio above 2 costs much GPU time for detail nobody sees at this window size.
    pixelRatio: Math.min(devicePixelRatio || 1, 2),
  };
}

export interface BoxRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

const clampUnit = (value: number) => Math.min(1, Math.max(-1, value));

// -1..1 across the box, x to the right and y downwards; none for a box without area, which no
// pointer can be over anyway.
export function pointerTarget(
  clientX: number,
  clientY: number,
  box: BoxRect,
): { tx: number; ty: number } | null {
  if (!(box.width > 0 && box.height > 0)) {
    return null;
  }
  return {
    tx: clampUnit(((clientX - box.left) / box.width) * 2 - 1),
    ty: clampUnit(((clientY - box.top) / box.height) * 2 - 1),
  };
}
