// The settings dialog: opening and closing, its keyboard shortcuts, the settings that the
// program keeps (persona, status, gaze, voice) and the model file picker.

import { hasDesktopRuntime, localFileUrl, shellDialog } from "./bridge";
import { readCustomModelPath, writeCustomModelPath } from "./local_preferences";
import { defaultConfig, persistConfig } from "./page_config";
import { pageElements } from "./page_elements";
import type { PageState } from "./page_state";
import { setFlipPref } from "./preference_controls";
import { speakerOptions, speakerOptionText, voiceSampleText } from "./speaker_options";

export const personaTextLimit = 300;

export const modelDialogTitle = "VRM/FBXモデルを選択";
export const modelFileFilters = [
  { name: "VRM/FBX", extensions: ["vrm", "fbx"] },
  { name: "All files", extensions: ["*"] },
];

function showOverlay(overlay: HTMLElement, open: boolean): void {
  overlay.classList.toggle("hidden", !open);
  overlay.setAttribute("aria-hidden", String(!open));
}

function isOpen(overlay: HTMLElement): boolean {
  return !overlay.classList.contains("hidden");
}

export function initSettingsDialog(): void {
  const gear = pageElements.settingsBtn();
  const overlay = pageElements.settingsOverlay();
  if (!gear || !overlay) {
    return;
  }
  gear.addEventListener("click", (event) => {
    event.preventDefault();
    showOverlay(overlay, true);
  });
  pageElements.settingsClose()?.addEventListener("click", () => showOverlay(overlay, false));
  document.addEventListener("keydown", (event) => {
    if ((event.metaKey || event.ctrlKey) && event.key === ",") {
      event.preventDefault();
      showOverlay(overlay, true);
    } else if (event.key === "Escape" && isOpen(overlay)) {
      event.preventDefault();
      showOverlay(overlay, false);
    }
  });
}

// Only a way of speaking belongs here: control characters go, and the text is kept short.
export function sanitizePersonaText(text: string): string {
  const cleaned = text.replace(/[\u0000-\u001f\u007f]/g, "").trim();
  return Array.from(cleaned).slice(0, personaTextLimit).join("");
}

export function toggleCustomPersona(show: boolean): void {
  pageElements.personalityCustomWrap()?.classList.toggle("hidden", !show);
}

export function initPersonaControls(page: PageState): void {
  const select = pageElements.personalitySelect();
  const text = pageElements.personalityCustom();
  if (select) {
    select.value = page.pageConfig?.persona?.preset ?? defaultConfig.persona.preset;
    toggleCustomPersona(select.value === "custom");
    select.addEventListener("change", () => {
      toggleCustomPersona(select.value === "custom");
      if (page.pageConfig) {
        page.pageConfig.persona.preset = select.value;
        void persistConfig(page);
      }
    });
  }
  if (text) {
    text.value = page.pageConfig?.persona?.custom_text ?? "";
    text.addEventListener("input", () => {
      const clean = sanitizePersonaText(text.value);
      if (clean !== text.value) {
        text.value = clean;
      }
      if (page.pageConfig) {
        page.pageConfig.persona.custom_text = clean;
        void persistConfig(page);
      }
    });
  }
}

export function initStatusSelect(page: PageState): void {
  const select = pageElements.statusSelect();
  if (!select) {
    return;
  }
  select.value = page.pageConfig?.status ?? defaultConfig.status;
  select.addEventListener("change", () => {
    if (page.pageConfig) {
      page.pageConfig.status = select.value;
      void persistConfig(page);
    }
  });
}

export function initGazeFollowToggle(page: PageState): void {
  const box = pageElements.gazeFollow();
  if (!box) {
    return;
  }
  box.checked = page.pageConfig?.gaze_follow_cursor === true;
  box.addEventListener("change", () => {
    if (page.pageConfig) {
      page.pageConfig.gaze_follow_cursor = box.checked;
      void persistConfig(page);
    }
  });
}

export function showVoiceSample(value: string): void {
  const line = pageElements.voiceSample();
  if (line) {
    line.textContent = voiceSampleText(value);
  }
}

export function initVoiceSelect(page: PageState): void {
  const select = pageElements.voiceSelect();
  if (!select) {
    return;
  }
  select.replaceChildren();
  const chosen = page.pageConfig?.tts?.voice || defaultConfig.tts.voice;
  for (const speaker of speakerOptions) {
    const option = document.createElement("option");
    option.value = speaker.value;
    option.textContent = speakerOptionText(speaker);
    option.selected = speaker.value === chosen;
    select.appendChild(option);
  }
  // A voice outside the list leaves nothing chosen.
  select.value = chosen;
  showVoiceSample(chosen);
  select.addEventListener("change", () => {
    showVoiceSample(select.value);
    if (page.pageConfig) {
      page.pageConfig.tts.voice = select.value;
      void persistConfig(page);
    }
  });
}

export function showModelFileName(path: string | undefined): void {
  const line = pageElements.modelFileCurrent();
  if (!line) {
    return;
  }
  if (!path) {
    line.textContent = "現在: デフォルト";
    return;
  }
  const name = path.split(/[\\/]/).pop() || path;
  line.textContent = `現在: ${name}`;
}

async function chooseModelFile(page: PageState): Promise<void> {
  let answer: string | string[] | null;
  try {
    answer = await shellDialog.open({
      title: modelDialogTitle,
      multiple: false,
      filters: modelFileFilters,
    });
  } catch {
    return;
  }
  const path = Array.isArray(answer) ? answer[0] : answer;
  if (!path) {
    return;
  }
  writeCustomModelPath(path);
  showModelFileName(path);
  // A model of the user's own starts unturned.
  setFlipPref(page, false);
  let url: string;
  try {
    url = localFileUrl(path);
  } catch {
    return;
  }
  await page.viewerHandle?.loadModel(url);
}

async function resetModelFile(page: PageState): Promise<void> {
  writeCustomModelPath(undefined);
  showModelFileName(undefined);
  await page.viewerHandle?.loadDefaultModel();
}

export function initModelFilePicker(page: PageState): void {
  const choose = pageElements.modelFileChoose();
  const reset = pageElements.modelFileReset();
  if (!choose || !reset) {
    return;
  }
  showModelFileName(readCustomModelPath());
  if (!hasDesktopRuntime()) {
    choose.disabled = true;
    reset.disabled = true;
    const line = pageElements.modelFileCurrent();
    if (line) {
      line.textContent = "現在: デスクトップアプリでのみ変更できます";
    }
    return;
  }
  choose.addEventListener("click", () => void chooseModelFile(page));
  reset.addEventListener("click", () => void resetModelFile(page));
}
