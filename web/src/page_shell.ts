// The page shell: start-up wiring, window dragging, the quit button and the external links.

import { hasDesktopRuntime, shellOpener, shellWindow } from "./bridge";

const dragExclusions = "button, input, textarea, select, label, a, dialog, .chat, .modal, .composer, .overlay";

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

export async function onPageReady(): Promise<void> {
  const app = document.querySelector<HTMLElement>(".app");
  app?.addEventListener("pointerdown", (event) => void onAppPointerDown(event));
  const dragHandle = document.querySelector<HTMLElement>(".window-drag-handle");
  if (dragHandle) {
    const drag = (event: PointerEvent | MouseEvent | TouchEvent) => void startWindowDrag(event);
    dragHandle.addEventListener("pointerdown", drag);
    dragHandle.addEventListener("mousedown", drag);
    dragHandle.addEventListener("touchstart", drag, { passive: false });
  }
  document.querySelector("#close-btn")?.addEventListener("click", () => void onCloseClick());
  if (hasDesktopRuntime()) {
    for (const selector of ["#contact-link", "#forgot-password-link"]) {
      document
        .querySelector<HTMLAnchorElement>(selector)
        ?.addEventListener("click", (event) => void onExternalLinkClick(event));
    }
  }
}
