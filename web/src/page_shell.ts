// The page shell: start-up wiring, window dragging, the quit button and the external links.

import { initAccountDialog, runCredentialGate } from "./account_gate";
import { hasDesktopRuntime, shellOpener, shellWindow } from "./bridge";
import { updateEmptyLogHint } from "./chat_log";
import { conversationState, setConversationState } from "./conversation_state";
import { loadAndNormalizeConfig } from "./page_config";
import { appElement, contactLink, forgotPasswordLink, pageElements } from "./page_elements";
import {
  initAlwaysOnTopToggle,
  initArmAutoSliders,
  initArmRelaxSlider,
  initFlipToggle,
  initInputOnlyToggle,
  initModelToggle,
  initOpacitySlider,
  initVolumeControls,
} from "./preference_controls";
import {
  initGazeFollowToggle,
  initModelFilePicker,
  initPersonaControls,
  initSettingsDialog,
  initStatusSelect,
  initVoiceSelect,
} from "./settings_panel";
import { type AvatarViewerHandle, setViewerHandle } from "./viewer_handle";

// The page areas that join the start-up from outside this module: the avatar viewer, the
// conversation flow with voice input, and proactive talk. An area that is not given is skipped.
export interface PageParts {
  createAvatarViewer?: () => AvatarViewerHandle | undefined;
  sendUserMessage?: (text: string) => Promise<void>;
  startVoiceInput?: () => Promise<void>;
  stopVoiceInput?: () => Promise<void>;
  voiceRecorder?: () => MediaRecorder | undefined;
  initProactiveScheduler?: () => void;
}

const dragExclusions =
  "button, input, textarea, select, label, a, dialog, .chat, .modal, .composer, .overlay";

export function isDragExcluded(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(dragExclusions) !== null;
}

async function requestDrag(): Promise<void> {
  try {
    await shellWindow.startDragging();
  } catch {
    // Outside the program, or refused: the press simply does nothing.
  }
}

export async function onAppPointerDown(event: PointerEvent): Promise<void> {
  if (event.button !== 0 || isDragExcluded(event.target)) {
    return;
  }
  event.preventDefault();
  await requestDrag();
}

// Touch events carry no button number, so a touch on the strip always drags.
export async function startWindowDrag(event: PointerEvent | MouseEvent | TouchEvent): Promise<void> {
  if ("button" in event && event.button !== 0) {
    return;
  }
  event.preventDefault();
  await requestDrag();
}

export async function onCloseClick(): Promise<void> {
  try {
    await shellWindow.close();
  } catch {
    // Nothing to tell: outside the program there is no window to close.
  }
}

export async function onExternalLinkClick(event: MouseEvent): Promise<void> {
  const link = event.currentTarget;
  if (!(link instanceof HTMLAnchorElement)) {
    return;
  }
  event.preventDefault();
  try {
    await shellOpener.openUrl(link.href);
  } catch {
    // A refused or failed open is ignored.
  }
}

function wireWindowDragging(): void {
  appElement()?.addEventListener("pointerdown", (event) => void onAppPointerDown(event));
  const strip = pageElements.dragHandle();
  if (strip) {
    const drag = (event: PointerEvent | MouseEvent | TouchEvent) => void startWindowDrag(event);
    strip.addEventListener("pointerdown", drag);
    strip.addEventListener("mousedown", drag);
    strip.addEventListener("touchstart", drag, { passive: false });
  }
}

function wireComposer(parts: PageParts): void {
  const input = pageElements.input()!;
  const send = (text: string) => void parts.sendUserMessage?.(text);
  pageElements.send()!.addEventListener("click", () => send(input.value));
  input.addEventListener("keydown", (event) => {
    // An Enter that confirms an input-method conversion (Japanese kana to kanji) belongs to
    // the input method, not to the page: sending then would send the unconverted text.
    if (event.key !== "Enter" || event.isComposing || event.keyCode === 229) {
      return;
    }
    event.preventDefault();
    send(input.value);
    if (conversationState === "typing") {
      setConversationState("idle");
    }
  });
  input.addEventListener("focus", () => {
    if (conversationState === "idle") {
      setConversationState("typing");
    }
  });
  input.addEventListener("blur", () => {
    if (conversationState === "typing") {
      setConversationState("idle");
    }
  });
  pageElements.mic()!.addEventListener("click", async () => {
    const recorder = parts.voiceRecorder?.();
    if (recorder && recorder.state !== "inactive") {
      await parts.stopVoiceInput?.();
    } else {
      await parts.startVoiceInput?.();
    }
  });
}

export async function onPageReady(parts: PageParts = {}): Promise<void> {
  setConversationState("idle");
  // The viewer starts loading its model at once and goes on beside the rest.
  setViewerHandle(parts.createAvatarViewer?.());

  await loadAndNormalizeConfig();
  await runCredentialGate();
  await initAccountDialog();

  initAlwaysOnTopToggle();
  initVolumeControls();
  initOpacitySlider();
  initInputOnlyToggle();
  initModelToggle();
  initFlipToggle();
  initArmRelaxSlider();
  initArmAutoSliders();
  initSettingsDialog();
  initVoiceSelect();
  initPersonaControls();
  initStatusSelect();
  parts.initProactiveScheduler?.();
  initGazeFollowToggle();
  initModelFilePicker();
  updateEmptyLogHint();

  wireWindowDragging();
  wireComposer(parts);
  pageElements.closeBtn()?.addEventListener("click", () => void onCloseClick());
  if (hasDesktopRuntime()) {
    for (const link of [contactLink(), forgotPasswordLink()]) {
      link?.addEventListener("click", (event) => void onExternalLinkClick(event));
    }
  }
}
