import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import {
  armOutwardRange,
  opacityRange,
  readArmForwardPref,
  readArmOutwardPref,
  readArmRelaxPref,
  readFiniteLevel,
  readLevel,
  readSwitch,
  volumeRange,
} from "../src/local_preferences";

const key = "perchling.test.value";

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

function stored(value: string | null): void {
  if (value === null) {
    localStorage.removeItem(key);
  } else {
    localStorage.setItem(key, value);
  }
}

describe("switches", () => {
  it.each([
    ["1", true],
    ["0", false],
    ["true", false],
    [" 1", false],
    ["", false],
    [null, false],
  ])("%j reads as %s", (text, on) => {
    stored(text);
    expect(readSwitch(key)).toBe(on);
  });
});

describe("volume and opacity", () => {
  it.each([
    [null, volumeRange, 0.8],
    ["", volumeRange, 0.8],
    ["abc", volumeRange, 0.8],
    ["2", volumeRange, 1],
    ["-1", volumeRange, 0],
    ["0.35", volumeRange, 0.35],
    ["Infinity", volumeRange, 1],
    ["-Infinity", volumeRange, 0],
    ["0.1", opacityRange, 0.4],
    ["0.75", opacityRange, 0.75],
    ["7", opacityRange, 1],
    [null, opacityRange, 1],
  ])("%j gives %s", (text, range, value) => {
    stored(text);
    expect(readLevel(key, range)).toBe(value);
  });
});

describe("arm values", () => {
  it.each([
    [null, 0.22],
    ["5", 3],
    ["-5", -3],
    ["-1.5", -1.5],
    ["abc", 0.22],
    ["Infinity", 0.22],
    ["NaN", 0.22],
  ])("outward %j gives %s", (text, value) => {
    stored(text);
    expect(readFiniteLevel(key, armOutwardRange)).toBe(value);
  });

  it("reads the three entries with their own defaults", () => {
    expect([readArmRelaxPref(), readArmForwardPref(), readArmOutwardPref()]).toEqual([
      1, 0.18, 0.22,
    ]);
    localStorage.setItem("perchling.model.armRelax", "0.5");
    localStorage.setItem("perchling.model.armAutoForward", "2");
    localStorage.setItem("perchling.model.armAutoOutward", "-0.5");
    expect([readArmRelaxPref(), readArmForwardPref(), readArmOutwardPref()]).toEqual([
      0.5, 1, -0.5,
    ]);
  });
});

describe("a storage that fails", () => {
  it("gives the defaults", () => {
    localStorage.setItem("perchling.model.armRelax", "0.5");
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new DOMException("denied", "SecurityError");
    });
    expect(readArmRelaxPref()).toBe(1);
    expect(readLevel(key, volumeRange)).toBe(0.8);
    expect(readSwitch(key)).toBe(false);
  });
});
