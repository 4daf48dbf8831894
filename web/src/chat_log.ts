// The chat log: bubbles as plain text, the typing indicator and the empty-log hint.

import { pageElements } from "./page_elements";
import type { PageState } from "./page_state";

export type BubbleRole = "user" | "assistant";

export const typingText = "入力中...";
export const emptyHintSignedOut = "アカウントからログインしてね。";
export const emptyHintReady = "話しかけてね…";

function followNewest(log: HTMLElement): void {
  log.scrollTop = log.scrollHeight;
}

function removeEmptyHint(log: HTMLElement): void {
  log.querySelector(":scope > .log-empty")?.remove();
}

function appendMessageNode(log: HTMLElement, role: BubbleRole, text: string): HTMLElement {
  const bubble = document.createElement("div");
  bubble.classList.add("msg", role);
  // Replies and errors come from outside: text only, never markup.
  bubble.textContent = text;
  log.appendChild(bubble);
  removeEmptyHint(log);
  followNewest(log);
  return bubble;
}

export function appendBubble(role: BubbleRole, text: string): void {
  const log = pageElements.log();
  if (log) {
    appendMessageNode(log, role, text);
  }
}

export function showTypingBubble(page: PageState): void {
  const log = pageElements.log();
  if (page.typingBubble || !log) {
    return;
  }
  page.typingBubble = appendMessageNode(log, "assistant", typingText);
}

export function removeTypingBubble(page: PageState): void {
  page.typingBubble?.remove();
  page.typingBubble = undefined;
}

export function updateEmptyLogHint(page: PageState): void {
  const log = pageElements.log();
  if (!log) {
    return;
  }
  if (log.querySelector(".msg")) {
    removeEmptyHint(log);
    return;
  }
  const text = page.credentialState === false ? emptyHintSignedOut : emptyHintReady;
  let hint = log.querySelector<HTMLElement>(":scope > .log-empty");
  if (!hint) {
    hint = document.createElement("div");
    hint.className = "log-empty";
    log.appendChild(hint);
  }
  hint.textContent = text;
}
