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
import { appElement, pageElements } from "./page_elements";
import type { PageState } from "./page_state";
import { applyOutputLevel } from "./speech_player";

export interface PreferenceState {
  alwaysOnTopEnabled: boolean;
  volumeLevel: number;
  muted: boolean;
  windowOpacity: number;
  inputOnlyEnabled: boolean;
  modelVisible: boolean;
  flipEnabled: boolean;
  armRelaxWeight: number;
  armForwardValue: number;
  armOutwardValue: number;
}

export function createPreferenceState(): PreferenceState {
  return {
    alwaysOnTopEnabled: false,
    volumeLevel: volumeRange.fallback,
    muted: false,
    windowOpacity: opacityRange.fallback,
    inputOnlyEnabled: false,
    modelVisible: true,
    // Read with the state: the viewer's first model load needs them before start-up ends.
    flipEnabled: readFlipPref(),
    armRelaxWeight: readArmRelaxPref(),
    armForwardValue: readArmForwardPref(),
    armOutwardValue: readArmOutwardPref(),
  };
}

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

export function applyAlwaysOnTop(page: PageState, on: boolean): void {
  page.preferences.alwaysOnTopEnabled = on;
  showSwitch(pageElements.alwaysOnTopBtn(), "常に前面", on);
  if (hasDesktopRuntime()) {
    // A refused window operation changes nothing on the page.
    shellWindow.setAlwaysOnTop(on).catch(() => undefined);
  }
  writeSwitch(preferenceKeys.alwaysOnTop, on);
}

export function initAlwaysOnTopToggle(page: PageState): void {
  const button = pageElements.alwaysOnTopBtn();
  if (!button) {
    return;
  }
  applyAlwaysOnTop(page, readSwitch(preferenceKeys.alwaysOnTop));
  button.addEventListener("click", () =>
    applyAlwaysOnTop(page, !page.preferences.alwaysOnTopEnabled),
  );
}

export function setVolume(page: PageState, value: number): void {
  page.preferences.volumeLevel = clamp(value, volumeRange);
  applyOutputLevel(page);
  showPercent(pageElements.volumeSlider(), page.preferences.volumeLevel);
  writeNumber(preferenceKeys.volume, page.preferences.volumeLevel);
}

export function setMute(page: PageState, on: boolean): void {
  page.preferences.muted = on;
  applyOutputLevel(page);
  showSwitch(pageElements.muteBtn(), "ミュート", on);
  writeSwitch(preferenceKeys.mute, on);
}

export function initVolumeControls(page: PageState): void {
  const slider = pageElements.volumeSlider();
  const button = pageElements.muteBtn();
  if (!slider || !button) {
    return;
  }
  setVolume(page, readLevel(preferenceKeys.volume, volumeRange));
  setMute(page, readSwitch(preferenceKeys.mute));
  slider.addEventListener("input", () => setVolume(page, sliderFraction(slider)));
  button.addEventListener("click", () => setMute(page, !page.preferences.muted));
}

export function setWindowOpacity(page: PageState, value: number): void {
  page.preferences.windowOpacity = clamp(value, opacityRange);
  appElement()?.style.setProperty("--window-opacity", String(page.preferences.windowOpacity));
  showPercent(pageElements.opacitySlider(), page.preferences.windowOpacity);
  writeNumber(preferenceKeys.opacity, page.preferences.windowOpacity);
}

export function initOpacitySlider(page: PageState): void {
  const slider = pageElements.opacitySlider();
  if (!slider) {
    return;
  }
  setWindowOpacity(page, readLevel(preferenceKeys.opacity, opacityRange));
  slider.addEventListener("input", () => setWindowOpacity(page, sliderFraction(slider)));
}

export function setInputOnly(page: PageState, on: boolean): void {
  page.preferences.inputOnlyEnabled = on;
  showSwitch(pageElements.inputOnlyToggleBtn(), "入力UIのみ", on);
  appElement()?.classList.toggle("input-only", on);
  writeSwitch(preferenceKeys.inputOnly, on);
}

export function initInputOnlyToggle(page: PageState): void {
  const button = pageElements.inputOnlyToggleBtn();
  if (!button) {
    return;
  }
  setInputOnly(page, readSwitch(preferenceKeys.inputOnly));
  button.addEventListener("click", () => setInputOnly(page, !page.preferences.inputOnlyEnabled));
}

// Not kept: every start shows the avatar.
export function setModelVisible(page: PageState, visible: boolean): void {
  page.preferences.modelVisible = visible;
  const button = pageElements.modelToggleBtn();
  button?.setAttribute("aria-pressed", String(visible));
  button?.setAttribute("title", `モデル表示: ${visible ? "ON" : "OFF"}`);
  appElement()?.classList.toggle("hide-vrm", !visible);
}

export function initModelToggle(page: PageState): void {
  const button = pageElements.modelToggleBtn();
  if (!button) {
    return;
  }
  setModelVisible(page, true);
  button.addEventListener("click", () => setModelVisible(page, !page.preferences.modelVisible));
}

export function setFlipPref(page: PageState, on: boolean): void {
  page.preferences.flipEnabled = on;
  showSwitch(pageElements.modelFlipToggle(), "モデル向き反転", on);
  writeSwitch(preferenceKeys.flip, on);
  page.viewerHandle?.setModelFlip(on);
}

export function initFlipToggle(page: PageState): void {
  const button = pageElements.modelFlipToggle();
  if (!button) {
    return;
  }
  setFlipPref(page, page.preferences.flipEnabled);
  button.addEventListener("click", () => setFlipPref(page, !page.preferences.flipEnabled));
}

export function setArmRelax(page: PageState, value: number): void {
  page.preferences.armRelaxWeight = clamp(value, armRelaxRange);
  showPercent(pageElements.modelArmRelaxSlider(), page.preferences.armRelaxWeight);
  writeNumber(preferenceKeys.armRelax, page.preferences.armRelaxWeight);
  page.viewerHandle?.refreshRelaxPose();
}

export function setArmForward(page: PageState, value: number): void {
  page.preferences.armForwardValue = clamp(value, armForwardRange);
  showPercent(pageElements.modelArmForwardSlider(), page.preferences.armForwardValue);
  writeNumber(preferenceKeys.armForward, page.preferences.armForwardValue);
  page.viewerHandle?.refreshRelaxPose();
}

export function setArmOutward(page: PageState, value: number): void {
  page.preferences.armOutwardValue = clamp(value, armOutwardRange);
  showPercent(pageElements.modelArmOutwardSlider(), page.preferences.armOutwardValue);
  writeNumber(preferenceKeys.armOutward, page.preferences.armOutwardValue);
  page.viewerHandle?.refreshRelaxPose();
}

export function initArmRelaxSlider(page: PageState): void {
  const slider = pageElements.modelArmRelaxSlider();
  if (!slider) {
    return;
  }
  showPercent(slider, page.preferences.armRelaxWeight);
  slider.addEventListener("input", () => setArmRelax(page, sliderFraction(slider)));
}

export function initArmAutoSliders(page: PageState): void {
  const forward = pageElements.modelArmForwardSlider();
  const outward = pageElements.modelArmOutwardSlider();
  if (forward) {
    showPercent(forward, page.preferences.armForwardValue);
    forward.addEventListener("input", () => setArmForward(page, sliderFraction(forward)));
  }
  if (outward) {
    showPercent(outward, page.preferences.armOutwardValue);
    outward.addEventListener("input", () => setArmOutward(page, sliderFraction(outward)));
  }
}
