import { beforeEach, describe, expect, it, vi } from "vitest";

import { loadPageDocument } from "./page_document";

type ChatLog = typeof import("../src/chat_log");
type State = typeof import("../src/conversation_state");

async function loadPage(): Promise<{ log: ChatLog; state: State }> {
  vi.resetModules();
  loadPageDocument();
  const [log, state] = await Promise.all([import("../src/chat_log"), import("../src/conversation_state")]);
  return { log, state };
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
    const { log, state } = await loadPage();
    log.updateEmptyLogHint();
    expect(logChildren()).toEqual([{ className: "log-empty", text: "話しかけてね…" }]);
    state.setCredentialState(false);
    log.updateEmptyLogHint();
    expect(logChildren()).toEqual([{ className: "log-empty", text: "アカウントからログインしてね。" }]);
    state.setCredentialState(true);
    log.updateEmptyLogHint();
    expect(logChildren()).toEqual([{ className: "log-empty", text: "話しかけてね…" }]);
  });

  it("replaces the hint with bubbles and keeps one typing bubble", async () => {
    const { log } = await loadPage();
    log.updateEmptyLogHint();
    log.appendBubble("user", "こんにちは");
    log.showTypingBubble();
    log.showTypingBubble();
    expect(logChildren()).toEqual([
      { className: "msg user", text: "こんにちは" },
      { className: "msg assistant", text: "入力中..." },
    ]);
    log.removeTypingBubble();
    log.updateEmptyLogHint();
    expect(logChildren()).toEqual([{ className: "msg user", text: "こんにちは" }]);
  });

  it("counts the typing bubble as a message and does not bring the hint back on removal", async () => {
    const { log } = await loadPage();
    log.updateEmptyLogHint();
    log.showTypingBubble();
    log.updateEmptyLogHint();
    expect(logChildren()).toEqual([{ className: "msg assistant", text: "入力中..." }]);
    log.removeTypingBubble();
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

describe("conversation state", () => {
  it("tells the viewer exactly when the companion speaks", async () => {
    const { state } = await loadPage();
    const viewer = await import("../src/viewer_handle");
    const setSpeaking = vi.fn();
    viewer.setViewerHandle({ setSpeaking } as never);
    state.setConversationState("speaking");
    state.setConversationState("thinking");
    expect(setSpeaking.mock.calls).toEqual([[true], [false]]);
    expect(state.conversationState).toBe("thinking");
  });
});
