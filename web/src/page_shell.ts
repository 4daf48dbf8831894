// The page shell: start-up wiring, window dragging, the quit button and the external links.

import { initAccountDialog, runCredentialGate } from "./account_gate";
import { hasDesktopRuntime, shellOpener, shellWindow } from "./bridge";
import { updateEmptyLogHint } from "./chat_log";
import { setConversationState } from "./conversation_state";
import { loadAndNormalizeConfig } from "./page_config";
import { appElement, contactLink, forgotPasswordLink, pageElements } from "./page_elements";
import type { PageState } from "./page_state";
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
import type { AvatarViewerHandle } from "./viewer_handle";

// The page areas that join the start-up from outside this module: the avatar viewer, the
// conversation flow with voice input, and proactive talk, each already given the page's state.
// An area that is not given is skipped.
export interface PageParts {
  createAvatarViewer?: () => AvatarViewerHandle | undefined;
  sendUserMessage?: (text: string) => Promise<void>;
  startVoiceInput?: () => Promise<void>;
  stopVoiceInput?: () => Promise<void>;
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
export async function startWindowDrag(
  event: PointerEvent | MouseEvent | TouchEvent,
): Promise<void> {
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

function wireComposer(page: PageState, parts: PageParts): void {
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
    if (page.conversationState === "typing") {
      setConversationState(page, "idle");
    }
  });
  input.addEventListener("focus", () => {
    if (page.conversationState === "idle") {
      setConversationState(page, "typing");
    }
  });
  input.addEventListener("blur", () => {
    if (page.conversationState === "typing") {
      setConversationState(page, "idle");
    }
  });
  pageElements.mic()!.addEventListener("click", async () => {
    const recorder = page.voiceInput.recorder;
    if (recorder && recorder.state !== "inactive") {
      await parts.stopVoiceInput?.();
    } else {
      await parts.startVoiceInput?.();
    }
  });
}

export async function onPageReady(page: PageState, parts: PageParts = {}): Promise<void> {
  setConversationState(page, "idle");
  // The viewer starts loading its model at once and goes on beside the rest.
  page.viewerHandle = parts.createAvatarViewer?.();

  await loadAndNormalizeConfig(page);
  await runCredentialGate(page);
  await initAccountDialog(page);

  initAlwaysOnTopToggle(page);
  initVolumeControls(page);
  initOpacitySlider(page);
  initInputOnlyToggle(page);
  initModelToggle(page);
  initFlipToggle(page);
  initArmRelaxSlider(page);
  initArmAutoSliders(page);
  initSettingsDialog();
  initVoiceSelect(page);
  initPersonaControls(page);
  initStatusSelect(page);
  parts.initProactiveScheduler?.();
  initGazeFollowToggle(page);
  initModelFilePicker(page);
  updateEmptyLogHint(page);

  wireWindowDragging();
  wireComposer(page, parts);
  pageElements.closeBtn()?.addEventListener("click", () => void onCloseClick());
  if (hasDesktopRuntime()) {
    for (const link of [contactLink(), forgotPasswordLink()]) {
      link?.addEventListener("click", (event) => void onExternalLinkClick(event));
    }
  }
}
