// The local preferences and their controls: always on top, volume and mute, opacity, the
// input-only layout, the avatar's visibility, flip and arm pose.

import { hasDesktopRuntime, shellWindow } from "./bridge";
import {
  armForwardRange,
  armOutwardRange,
  armRelaxRange,
  clamp,
  opacityRange,
  preferenceKeys,
  readArmForwardPref,
  readArmOutwardPref,
  readArmRelaxPref,
  readFlipPref,
  readLevel,
  readSwitch,
  volumeRange,
  writeNumber,
  writeSwitch,
} from "./local_preferences";
import { outputGain } from "./output_gain";
import { appElement, pageElements } from "./page_elements";
import { viewerHandle } from "./viewer_handle";

export let alwaysOnTopEnabled = false;
export let volumeLevel = volumeRange.fallback;
export let muted = false;
export let windowOpacity = opacityRange.fallback;
export let inputOnlyEnabled = false;
export let modelVisible = true;
// Read when the script loads: the viewer's first model load needs them before start-up ends.
export let flipEnabled = readFlipPref();
export let armRelaxWeight = readArmRelaxPref();
export let armForwardValue = readArmForwardPref();
export let armOutwardValue = readArmOutwardPref();

function showSwitch(button: HTMLElement | null, caption: string, on: boolean): void {
  if (!button) {
    return;
  }
  button.textContent = `${caption}: ${on ? "ON" : "OFF"}`;
  button.setAttribute("aria-pressed", String(on));
}

function showPercent(slider: HTMLInputElement | null, value: number): void {
  if (slider) {
    slider.value = String(Math.round(value * 100));
  }
}

function sliderFraction(slider: HTMLInputElement): number {
  return Number(slider.value) / 100;
}

export function applyAlwaysOnTop(on: boolean): void {
  alwaysOnTopEnabled = on;
  showSwitch(pageElements.alwaysOnTopBtn(), "常に前面", on);
  if (hasDesktopRuntime()) {
    // A refused window operation changes nothing on the page.
    shellWindow.setAlwaysOnTop(on).catch(() => undefined);
  }
  writeSwitch(preferenceKeys.alwaysOnTop, on);
}

export function initAlwaysOnTopToggle(): void {
  const button = pageElements.alwaysOnTopBtn();
  if (!button) {
    return;
  }
  applyAlwaysOnTop(readSwitch(preferenceKeys.alwaysOnTop));
  button.addEventListener("click", () => applyAlwaysOnTop(!alwaysOnTopEnabled));
}

function updateOutputGain(): void {
  if (outputGain) {
    outputGain.gain.value = muted ? 0 : volumeLevel;
  }
}

export function setVolume(value: number): void {
  volumeLevel = clamp(value, volumeRange);
  updateOutputGain();
  showPercent(pageElements.volumeSlider(), volumeLevel);
  writeNumber(preferenceKeys.volume, volumeLevel);
}

export function setMute(on: boolean): void {
  muted = on;
  updateOutputGain();
  showSwitch(pageElements.muteBtn(), "ミュート", on);
  writeSwitch(preferenceKeys.mute, on);
}

export function initVolumeControls(): void {
  const slider = pageElements.volumeSlider();
  const button = pageElements.muteBtn();
  if (!slider || !button) {
    return;
  }
  setVolume(readLevel(preferenceKeys.volume, volumeRange));
  setMute(readSwitch(preferenceKeys.mute));
  slider.addEventListener("input", () => setVolume(sliderFraction(slider)));
  button.addEventListener("click", () => setMute(!muted));
}

export function setWindowOpacity(value: number): void {
  windowOpacity = clamp(value, opacityRange);
  appElement()?.style.setProperty("--window-opacity", String(windowOpacity));
  showPercent(pageElements.opacitySlider(), windowOpacity);
  writeNumber(preferenceKeys.opacity, windowOpacity);
}

export function initOpacitySlider(): void {
  const slider = pageElements.opacitySlider();
  if (!slider) {
    return;
  }
  setWindowOpacity(readLevel(preferenceKeys.opacity, opacityRange));
  slider.addEventListener("input", () => setWindowOpacity(sliderFraction(slider)));
}

export function setInputOnly(on: boolean): void {
  inputOnlyEnabled = on;
  showSwitch(pageElements.inputOnlyToggleBtn(), "入力UIのみ", on);
  appElement()?.classList.toggle("input-only", on);
  writeSwitch(preferenceKeys.inputOnly, on);
}

export function initInputOnlyToggle(): void {
  const button = pageElements.inputOnlyToggleBtn();
  if (!button) {
    return;
  }
  setInputOnly(readSwitch(preferenceKeys.inputOnly));
  button.addEventListener("click", () => setInputOnly(!inputOnlyEnabled));
}

// Not kept: every start shows the avatar.
export function setModelVisible(visible: boolean): void {
  modelVisible = visible;
  const button = pageElements.modelToggleBtn();
  button?.setAttribute("aria-pressed", String(visible));
  button?.setAttribute("title", `モデル表示: ${visible ? "ON" : "OFF"}`);
  appElement()?.classList.toggle("hide-vrm", !visible);
}

export function initModelToggle(): void {
  const button = pageElements.modelToggleBtn();
  if (!button) {
    return;
  }
  setModelVisible(true);
  button.addEventListener("click", () => setModelVisible(!modelVisible));
}

export function setFlipPref(on: boolean): void {
  flipEnabled = on;
  showSwitch(pageElements.modelFlipToggle(), "モデル向き反転", on);
  writeSwitch(preferenceKeys.flip, on);
  viewerHandle?.setModelFlip(on);
}

export function initFlipToggle(): void {
  const button = pageElements.modelFlipToggle();
  if (!button) {
    return;
  }
  setFlipPref(flipEnabled);
  button.addEventListener("click", () => setFlipPref(!flipEnabled));
}

export function setArmRelax(value: number): void {
  armRelaxWeight = clamp(value, armRelaxRange);
  showPercent(pageElements.modelArmRelaxSlider(), armRelaxWeight);
  writeNumber(preferenceKeys.armRelax, armRelaxWeight);
  viewerHandle?.refreshRelaxPose();
}

export function setArmForward(value: number): void {
  armForwardValue = clamp(value, armForwardRange);
  showPercent(pageElements.modelArmForwardSlider(), armForwardValue);
  writeNumber(preferenceKeys.armForward, armForwardValue);
  viewerHandle?.refreshRelaxPose();
}

export function setArmOutward(value: number): void {
  armOutwardValue = clamp(value, armOutwardRange);
  showPercent(pageElements.modelArmOutwardSlider(), armOutwardValue);
  writeNumber(preferenceKeys.armOutward, armOutwardValue);
  viewerHandle?.refreshRelaxPose();
}

export function initArmRelaxSlider(): void {
  const slider = pageElements.modelArmRelaxSlider();
  if (!slider) {
    return;
  }
  showPercent(slider, armRelaxWeight);
  slider.addEventListener("input", () => setArmRelax(sliderFraction(slider)));
}

export function initArmAutoSliders(): void {
  const forward = pageElements.modelArmForwardSlider();
  const outward = pageElements.modelArmOutwardSlider();
  if (forward) {
    showPercent(forward, armForwardValue);
    forward.addEventListener("input", () => setArmForward(sliderFraction(forward)));
  }
  if (outward) {
    showPercent(outward, armOutwardValue);
    outward.addEventListener("input", () => setArmOutward(sliderFraction(outward)));
  }
}
