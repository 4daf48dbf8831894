import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import * as shell from "../src/page_shell";
import { createPageState } from "../src/page_state";
import { commandsCalled, installFakeShell, removeFakeShell } from "./fake_shell";
import { loadPageDocument } from "./page_document";

async function loadPage() {
  loadPageDocument();
  return { shell, page: createPageState() };
}

function byId<T extends HTMLElement>(id: string): T {
  return document.getElementById(id) as T;
}

const signedIn = {
  get_config: () => ({ provider: "open_ai" }),
  save_config: () => null,
  proxy_get_account_status: () => ({ has_credentials: true, account_id: "acc_1" }),
  proxy_validate_stored: () => true,
};

beforeEach(() => {
  localStorage.clear();
  removeFakeShell();
});
afterEach(() => removeFakeShell());

describe("isDragExcluded", () => {
  it.each([
    [".vrm-layer canvas", false],
    [".window-drag-handle", false],
    ["main.app", false],
    ["#send-btn", true],
    ["#text-input", true],
    [".status-line", true],
    ["#chat-log", true],
    ["#settings-overlay .overlay-title", true],
    ["#contact-link", true],
    [".overlay-checkbox", true],
  ])("%s excluded: %s", async (selector, excluded) => {
    const { shell } = await loadPage();
    expect(shell.isDragExcluded(document.querySelector(selector))).toBe(excluded);
  });

  it("is false for a target that is no element", async () => {
    const { shell } = await loadPage();
    expect(shell.isDragExcluded(null)).toBe(false);
    expect(shell.isDragExcluded(document.createTextNode("x"))).toBe(false);
  });
});

describe("onPageReady", () => {
  it("runs the start-up steps in order and wires the page only afterwards", async () => {
    const { shell, page } = await loadPage();
    const fake = installFakeShell({ ...signedIn });
    let releaseValidation: (valid: boolean) => void = () => undefined;
    fake.handlers.proxy_validate_stored = () =>
      new Promise<boolean>((resolve) => (releaseValidation = resolve));
    const order: string[] = [];
    const sendUserMessage = vi.fn(async () => undefined);
    const ready = shell.onPageReady(page, {
      createAvatarViewer: () => {
        order.push(`viewer after ${commandsCalled(fake).length} commands`);
        return undefined;
      },
      sendUserMessage,
      initProactiveScheduler: () => {
        // The status select was initialised before and the gaze box is not yet.
        order.push(`proactive, status=${byId<HTMLSelectElement>("status-select").value}`);
      },
    });
    await vi.waitFor(() => expect(commandsCalled(fake)).toContain("proxy_validate_stored"));
    byId("send-btn").click();
    expect(sendUserMessage).not.toHaveBeenCalled();
    releaseValidation(true);
    await ready;

    expect(order).toEqual(["viewer after 0 commands", "proactive, status=working"]);
    expect(commandsCalled(fake)).toEqual([
      "get_config",
      "save_config",
      "proxy_get_account_status",
      "proxy_validate_stored",
    ]);
    expect(page.conversationState).toBe("idle");
    expect(document.querySelector("#chat-log > .log-empty")?.textContent).toBe("話しかけてね…");

    byId<HTMLInputElement>("text-input").value = "  やあ ";
    byId("send-btn").click();
    expect(sendUserMessage).toHaveBeenCalledWith("  やあ ");
  });

  it("sends with Enter, also with Shift, and moves between typing and idle", async () => {
    const { shell, page } = await loadPage();
    installFakeShell({ ...signedIn });
    const sendUserMessage = vi.fn(async () => undefined);
    await shell.onPageReady(page, { sendUserMessage });
    const input = byId<HTMLInputElement>("text-input");
    input.focus();
    expect(page.conversationState).toBe("typing");
    input.value = "ねえ";
    const enter = new KeyboardEvent("keydown", { key: "Enter", shiftKey: true, cancelable: true });
    input.dispatchEvent(enter);
    expect(enter.defaultPrevented).toBe(true);
    expect(sendUserMessage).toHaveBeenCalledWith("ねえ");
    expect(page.conversationState).toBe("idle");
    input.blur();
    expect(page.conversationState).toBe("idle");
    input.focus();
    input.blur();
    expect(page.conversationState).toBe("idle");
  });

  it("leaves an Enter that confirms an input-method conversion to the input method", async () => {
    const { shell, page } = await loadPage();
    installFakeShell({ ...signedIn });
    const sendUserMessage = vi.fn(async () => undefined);
    await shell.onPageReady(page, { sendUserMessage });
    const input = byId<HTMLInputElement>("text-input");
    input.value = "かんじ";
    for (const init of [
      { key: "Enter", isComposing: true },
      { key: "Enter", keyCode: 229 },
    ]) {
      const enter = new KeyboardEvent("keydown", { ...init, cancelable: true });
      input.dispatchEvent(enter);
      expect(enter.defaultPrevented).toBe(false);
    }
    expect(sendUserMessage).not.toHaveBeenCalled();
  });

  it("starts or stops voice input by the recorder's state", async () => {
    const { shell, page } = await loadPage();
    installFakeShell({ ...signedIn });
    const setRecorder = (state: string | undefined) =>
      (page.voiceInput.recorder = state ? ({ state } as MediaRecorder) : undefined);
    const startVoiceInput = vi.fn(async () => void setRecorder("recording"));
    const stopVoiceInput = vi.fn(async () => void setRecorder(undefined));
    await shell.onPageReady(page, { startVoiceInput, stopVoiceInput });
    byId("mic-btn").click();
    await vi.waitFor(() => expect(startVoiceInput).toHaveBeenCalledTimes(1));
    byId("mic-btn").click();
    await vi.waitFor(() => expect(stopVoiceInput).toHaveBeenCalledTimes(1));
    setRecorder("inactive");
    byId("mic-btn").click();
    await vi.waitFor(() => expect(startVoiceInput).toHaveBeenCalledTimes(2));
  });

  it("drags on a primary press outside the controls only", async () => {
    const { shell, page } = await loadPage();
    const fake = installFakeShell({ ...signedIn });
    await shell.onPageReady(page);
    const press = (selector: string, button: number) =>
      document
        .querySelector(selector)!
        .dispatchEvent(new MouseEvent("pointerdown", { button, bubbles: true, cancelable: true }));
    const drags = () => fake.windowCalls.filter((c) => c.operation === "startDragging").length;
    press("#vrm-canvas", 0);
    await vi.waitFor(() => expect(drags()).toBe(1));
    press("#vrm-canvas", 2);
    press("#send-btn", 0);
    press(".status-line", 0);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(drags()).toBe(1);
    const touch = new Event("touchstart", { bubbles: true, cancelable: true });
    document.querySelector(".window-drag-handle")!.dispatchEvent(touch);
    expect(touch.defaultPrevented).toBe(true);
    await vi.waitFor(() => expect(drags()).toBe(2));
  });

  it("closes the window and opens both links in the system browser", async () => {
    const { shell, page } = await loadPage();
    const fake = installFakeShell({ ...signedIn });
    await shell.onPageReady(page);
    const shellCalls = () => fake.windowCalls.filter((c) => c.operation !== "setAlwaysOnTop");
    byId("close-btn").click();
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    byId("forgot-password-link").dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    byId("contact-link").click();
    await vi.waitFor(() =>
      expect(shellCalls().map((c) => c.operation)).toEqual(["close", "openUrl", "openUrl"]),
    );
    expect(shellCalls()[1]!.argument).toBe(byId<HTMLAnchorElement>("forgot-password-link").href);
  });

  it("leaves the links alone outside the program", async () => {
    const { shell, page } = await loadPage();
    await shell.onPageReady(page);
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    byId("contact-link").dispatchEvent(click);
    expect(click.defaultPrevented).toBe(false);
  });
});

describe("window dragging", () => {
  it("never starts from controls, the chat area or a dialog", () => {
    document.body.innerHTML = `
      <main class="app">
        <div class="overlay"><span id="in-dialog"></span></div>
        <div class="vrm-layer"><canvas id="canvas"></canvas></div>
        <div class="window-drag-handle" id="strip"></div>
        <section class="chat"><div id="in-chat"></div><button id="button"><svg id="icon"></svg></button></section>
      </main>`;
    const byId = (id: string) => document.getElementById(id);
    expect(shell.isDragExcluded(byId("canvas"))).toBe(false);
    expect(shell.isDragExcluded(byId("strip"))).toBe(false);
    expect(shell.isDragExcluded(document.querySelector(".app"))).toBe(false);
    for (const id of ["in-dialog", "in-chat", "button", "icon"]) {
      expect(shell.isDragExcluded(byId(id))).toBe(true);
    }
  });

  it("asks the shell to drag only for the primary button or a touch", async () => {
    const fake = installFakeShell();
    await shell.startWindowDrag(new MouseEvent("mousedown", { button: 2 }));
    expect(fake.windowCalls).toEqual([]);
    await shell.startWindowDrag(new MouseEvent("mousedown", { button: 0 }));
    await shell.startWindowDrag(new TouchEvent("touchstart"));
    expect(fake.windowCalls.map((call) => call.operation)).toEqual([
      "startDragging",
      "startDragging",
    ]);
  });
});
