// Preferences that only the page keeps, under the "perchling." keys of local storage.

import { readStored, removeStored, writeStored } from "./local_store";

export const preferenceKeys = {
  alwaysOnTop: "perchling.window.alwaysOnTop",
  volume: "perchling.audio.volume",
  mute: "perchling.audio.mute",
  opacity: "perchling.window.opacity",
  inputOnly: "perchling.ui.inputOnly",
  flip: "perchling.model.flip",
  armRelax: "perchling.model.armRelax",
  armForward: "perchling.model.armAutoForward",
  armOutward: "perchling.model.armAutoOutward",
  customPath: "perchling.model.customPath",
} as const;

export interface Range {
  min: number;
  max: number;
  fallback: number;
}

export const volumeRange: Range = { min: 0, max: 1, fallback: 0.8 };
export const opacityRange: Range = { min: 0.4, max: 1, fallback: 1 };
export const armRelaxRange: Range = { min: 0, max: 1, fallback: 1 };
export const armForwardRange: Range = { min: 0, max: 1, fallback: 0.18 };
export const armOutwardRange: Range = { min: -3, max: 3, fallback: 0.22 };

export function clamp(value: number, range: Range): number {
  return Math.min(range.max, Math.max(range.min, value));
}

// On only for exactly "1".
export function readSwitch(key: string): boolean {
  return readStored(key) === "1";
}

export function writeSwitch(key: string, on: boolean): void {
  writeStored(key, on ? "1" : "0");
}

// Volume and opacity: missing, empty or not a number gives the default; any other number,
// infinities included, is clamped.
export function readLevel(key: string, range: Range): number {
  const raw = readStored(key);
  if (raw === null || raw === "") {
    return range.fallback;
  }
  const value = Number(raw);
  return Number.isNaN(value) ? range.fallback : clamp(value, range);
}

// The arm values: missing or not a finite number gives the default.
export function readFiniteLevel(key: string, range: Range): number {
  const raw = readStored(key);
  if (raw === null) {
    return range.fallback;
  }
  const value = Number(raw);
  return Number.isFinite(value) ? clamp(value, range) : range.fallback;
}

export function writeNumber(key: string, value: number): void {
  writeStored(key, String(value));
}

export function readCustomModelPath(): string | undefined {
  return readStored(preferenceKeys.customPath) || undefined;
}

export function writeCustomModelPath(path: string | undefined): void {
  if (path) {
    writeStored(preferenceKeys.customPath, path);
  } else {
    removeStored(preferenceKeys.customPath);
  }
}

export function readFlipPref(): boolean {
  return readSwitch(preferenceKeys.flip);
}

export function readArmRelaxPref(): number {
  return readFiniteLevel(preferenceKeys.armRelax, armRelaxRange);
}

export function readArmForwardPref(): number {
  return readFiniteLevel(preferenceKeys.armForward, armForwardRange);
}

export function readArmOutwardPref(): number {
  return readFiniteLevel(preferenceKeys.armOutward, armOutwardRange);
}
