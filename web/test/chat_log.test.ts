import { beforeEach, describe, expect, it } from "vitest";

import * as log from "../src/chat_log";
import * as state from "../src/conversation_state";
import { createPageState } from "../src/page_state";
import { loadPageDocument } from "./page_document";

async function loadPage() {
  loadPageDocument();
  return { log, state, page: createPageState() };
}

function logChildren(): { className: string; text: string | null }[] {
  return Array.from(document.getElementById("chat-log")!.children).map((node) => ({
    className: node.className,
    text: node.textContent,
  }));
}

beforeEach(() => localStorage.clear());

describe("chat log", () => {
  it("shows a reply as text, never as markup", async () => {
    const { log } = await loadPage();
    log.appendBubble("assistant", "<img src=x onerror=alert(1)><b>太字</b>");
    const bubble = document.querySelector("#chat-log > .msg.assistant")!;
    expect(bubble.children).toHaveLength(0);
    expect(bubble.textContent).toBe("<img src=x onerror=alert(1)><b>太字</b>");
  });

  it("chooses the empty-log hint by what is known of the credentials", async () => {
    const { log, state, page } = await loadPage();
    log.updateEmptyLogHint(page);
    expect(logChildren()).toEqual([{ className: "log-empty", text: "話しかけてね…" }]);
    state.setCredentialState(page, false);
    log.updateEmptyLogHint(page);
    expect(logChildren()).toEqual([
      { className: "log-empty", text: "アカウントからログインしてね。" },
    ]);
    state.setCredentialState(page, true);
    log.updateEmptyLogHint(page);
    expect(logChildren()).toEqual([{ className: "log-empty", text: "話しかけてね…" }]);
  });

  it("replaces the hint with bubbles and keeps one typing bubble", async () => {
    const { log, page } = await loadPage();
    log.updateEmptyLogHint(page);
    log.appendBubble("user", "こんにちは");
    log.showTypingBubble(page);
    log.showTypingBubble(page);
    expect(logChildren()).toEqual([
      { className: "msg user", text: "こんにちは" },
      { className: "msg assistant", text: "入力中..." },
    ]);
    log.removeTypingBubble(page);
    log.updateEmptyLogHint(page);
    expect(logChildren()).toEqual([{ className: "msg user", text: "こんにちは" }]);
  });

  it("counts the typing bubble as a message and does not bring the hint back on removal", async () => {
    const { log, page } = await loadPage();
    log.updateEmptyLogHint(page);
    log.showTypingBubble(page);
    log.updateEmptyLogHint(page);
    expect(logChildren()).toEqual([{ className: "msg assistant", text: "入力中..." }]);
    log.removeTypingBubble(page);
    expect(logChildren()).toEqual([]);
  });

  it("follows the newest bubble", async () => {
    const { log } = await loadPage();
    const element = document.getElementById("chat-log")!;
    Object.defineProperty(element, "scrollHeight", { configurable: true, get: () => 640 });
    log.appendBubble("assistant", "x");
    expect(element.scrollTop).toBe(640);
  });
});
