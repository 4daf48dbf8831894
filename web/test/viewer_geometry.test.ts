import { Vector3 } from "three";
import { describe, expect, it } from "vitest";

import { drawingBufferSize, pointerTarget } from "../src/viewer/drawing_buffer";
import { fbxScaleFor } from "../src/viewer/fbx_scale";
import { framingDistance, framingFor, vrmAimPoint } from "../src/viewer/framing";

const v = (x: number, y: number, z: number) => new Vector3(x, y, z);

function expectVector(actual: Vector3, expected: [number, number, number]): void {
  expect(actual.x).toBeCloseTo(expected[0], 6);
  expect(actual.y).toBeCloseTo(expected[1], 6);
  expect(actual.z).toBeCloseTo(expected[2], 6);
}

describe("framing distance", () => {
  // d = r / 2 / tan(15 deg) * 1.05, about 1.9593 r; r = max(width, 0.65 height, depth).
  it.each([
    ["a standing figure: 65 % of the height", v(0.5, 1.6, 0.3), 1.04],
    ["a wide model: its width", v(2, 1, 0.5), 2],
    ["a deep model: its depth", v(0.2, 0.2, 3), 3],
  ])("%s", (_name, size, r) => {
    expect(framingDistance(size, 30)).toBeCloseTo(r * 1.959327, 5);
  });

  it("ignores the view's aspect: only the vertical field of view enters", () => {
    expect(framingDistance(v(1, 1, 1), 30)).toBeCloseTo(1.959327, 5);
    expect(framingDistance(v(1, 1, 1), 60)).toBeCloseTo((0.5 / Math.tan(Math.PI / 6)) * 1.05, 6);
  });
});

describe("camera and light placement", () => {
  it("stands straight in front of the aim point with near, far and the three moving lights", () => {
    const framing = framingFor(v(0.5, 1.6, 0.3), v(0, 0.8, 0), 30, v(0.1, 1.3, -0.2));
    const d = 1.04 * 1.959327;
    expect(framing.distance).toBeCloseTo(d, 5);
    expectVector(framing.aim, [0.1, 1.3, -0.2]);
    expectVector(framing.camera, [0.1, 1.3, -0.2 + framing.distance]);
    expect(framing.near).toBeCloseTo(framing.distance / 100, 9);
    expect(framing.far).toBeCloseTo(framing.distance * 100, 9);
    expectVector(framing.keyLight, [1.5, 3.3, 1.4]);
    expectVector(framing.fillLight, [-1.5, 2.6, 1.0]);
    expectVector(framing.frontLight, [0.1, 1.65, -0.2 + 0.6 * framing.distance]);
  });

  it("aims at the box centre without an aim point, and keeps the near plane at least 1 cm", () => {
    const framing = framingFor(v(0.1, 0.1, 0.1), v(3, 4, 5), 30);
    expectVector(framing.aim, [3, 4, 5]);
    expect(framing.near).toBe(0.01);
  });

  it("does not move the aim point it was given", () => {
    const aim = v(0, 1, 0);
    framingFor(v(1, 1, 1), v(0, 0, 0), 30, aim).aim.x = 9;
    expectVector(aim, [0, 1, 0]);
  });
});

describe("the aim point of a VRM", () => {
  it("is the head lowered by 8 % of the box height", () => {
    expectVector(vrmAimPoint(v(0, 1.45, 0.02), v(0.5, 1.6, 0.3), v(0, 0.8, 0)), [
      0,
      1.45 - 0.128,
      0.02,
    ]);
  });

  it("is the box centre lowered likewise without a head", () => {
    expectVector(vrmAimPoint(null, v(0.5, 2, 0.3), v(0, 1, 0)), [0, 0.84, 0]);
  });
});

describe("FBX scale", () => {
  it.each([
    [0, 1.6],
    [0.005, 160],
    [0.01, 160],
    [3.2, 0.5],
    [1.6, 1],
    [Number.NaN, 1.6],
  ])("height %d gives scale %d", (height, scale) => {
    expect(fbxScaleFor(height)).toBeCloseTo(scale, 9);
  });
});

describe("drawing buffer", () => {
  it.each([
    ["the box size in whole pixels", 380.7, 520.2, 1, { width: 380, height: 520, pixelRatio: 1 }],
    ["a 0 x 0 box as 1 x 1", 0, 0, 1, { width: 1, height: 1, pixelRatio: 1 }],
    ["a pixel ratio of 3 as 2", 380, 520, 3, { width: 380, height: 520, pixelRatio: 2 }],
    [
      "an unreported pixel ratio as 1",
      380,
      520,
      undefined,
      { width: 380, height: 520, pixelRatio: 1 },
    ],
    ["a pixel ratio of 1.5 as it is", 380, 520, 1.5, { width: 380, height: 520, pixelRatio: 1.5 }],
  ])("%s", (_name, width, height, ratio, expected) => {
    expect(drawingBufferSize(width, height, ratio)).toEqual(expected);
  });
});

describe("pointer target", () => {
  const box = { left: 10, top: 20, width: 200, height: 100 };
  it.each([
    ["the top-left corner", 10, 20, { tx: -1, ty: -1 }],
    ["the centre", 110, 70, { tx: 0, ty: 0 }],
    ["the right edge", 210, 70, { tx: 1, ty: 0 }],
    ["the top edge", 110, 20, { tx: 0, ty: -1 }],
    ["beyond the box, clamped", 500, -400, { tx: 1, ty: -1 }],
  ])("%s", (_name, x, y, expected) => {
    expect(pointerTarget(x, y, box)).toEqual(expected);
  });

  it("gives none for a box without area", () => {
    expect(pointerTarget(0, 0, { left: 0, top: 0, width: 0, height: 0 })).toBeNull();
  });
});
