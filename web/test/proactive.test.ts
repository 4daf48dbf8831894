import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import * as state from "../src/conversation_state";
import * as config from "../src/page_config";
import { createPageState } from "../src/page_state";
import * as proactiveModule from "../src/proactive";
import {
  type ViewerCall,
  FakeAudioContext,
  installFakeAudio,
  recordingViewer,
  waveBytes,
} from "./fake_audio";
import {
  type CommandHandler,
  type FakeShell,
  commandsCalled,
  installFakeShell,
  removeFakeShell,
} from "./fake_shell";
import { installFrameQueue } from "./frames";
import { loadPageDocument } from "./page_document";

type Page = Awaited<ReturnType<typeof loadPage>>;

const minute = 60_000;

async function loadPage(
  proactive: { enabled: boolean; interval_minutes: number; daily_max: number } | null,
) {
  loadPageDocument();
  installFakeAudio();
  installFrameQueue();
  const viewer: ViewerCall[] = [];
  const page = createPageState();
  page.viewerHandle = recordingViewer(viewer);
  if (proactive) {
    const copy = JSON.parse(JSON.stringify(config.defaultConfig));
    copy.proactive = proactive;
    copy.status = "gaming";
    page.pageConfig = copy;
  }
  return { proactive: proactiveModule, state, config, viewer, page };
}

const wavBase64 = btoa(String.fromCharCode(...waveBytes()));

function shell(handlers: Record<string, CommandHandler> = {}): FakeShell {
  return installFakeShell({
    send_text_message: () => ({ assistant_text: "ゲーム楽しい？" }),
    generate_tts_audio: () => ({ audio_base64: wavBase64, mime_type: "audio/wav" }),
    save_config: () => null,
    ...handlers,
  });
}

async function settle(): Promise<void> {
  for (let i = 0; i < 20; i += 1) {
    await Promise.resolve();
  }
}

function bubbles(): string[] {
  return Array.from(document.querySelectorAll("#chat-log > .msg")).map(
    (node) => node.textContent ?? "",
  );
}

function sends(fake: FakeShell): number {
  return commandsCalled(fake).filter((name) => name === "send_text_message").length;
}

// Runs one tick and lets a talk it starts play to its end.
async function tick(loaded: Page): Promise<void> {
  const running = loaded.proactive.proactiveTick(loaded.page);
  await settle();
  FakeAudioContext.instances.at(-1)?.sources.at(-1)?.end();
  await running;
}

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] });
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeShell();
  vi.unstubAllGlobals();
});

describe("status labels", () => {
  it.each([
    ["working", "作業中"],
    ["work", "仕事中"],
    ["gaming", "ゲーム中"],
    ["watching_video", "動画視聴中"],
    ["idle", "暇な時間"],
    ["sleeping", "作業中"],
    ["toString", "作業中"],
    ["", "作業中"],
  ])("%s → %s", async (status, label) => {
    const { proactive } = await loadPage(null);
    expect(proactive.statusLabel(status)).toBe(label);
  });

  it("puts the label between the corner brackets of the instruction", async () => {
    const { proactive } = await loadPage(null);
    expect(proactive.proactiveInstruction("gaming")).toBe(
      "今のユーザー状態は「ゲーム中」。短い雑談か質問を1つ、優しく話しかけて。",
    );
  });
});

describe("when a talk is due", () => {
  it("starts at once when no talk has completed, then waits out the interval", async () => {
    vi.setSystemTime(new Date("2026-03-01T10:00:00Z"));
    const loaded = await loadPage({ enabled: true, interval_minutes: 5, daily_max: 100 });
    const fake = shell();
    await tick(loaded);
    expect(sends(fake)).toBe(1);
    expect(fake.calls.find((call) => call.command === "send_text_message")?.args).toEqual({
      text: "今のユーザー状態は「ゲーム中」。短い雑談か質問を1つ、優しく話しかけて。",
    });
    expect(localStorage.getItem("perchling.proactive.count")).toBe("1");
    expect(localStorage.getItem("perchling.proactive.lastAt")).toBe(String(Date.now()));

    vi.setSystemTime(Date.now() + 5 * minute - 1);
    await tick(loaded);
    expect(sends(fake)).toBe(1);
    vi.setSystemTime(Date.now() + 1);
    await tick(loaded);
    expect(sends(fake)).toBe(2);
  });

  it("never waits less than 5 minutes, and holds off while the last time is in the future", async () => {
    vi.setSystemTime(new Date("2026-03-01T10:00:00Z"));
    const loaded = await loadPage({ enabled: true, interval_minutes: 1, daily_max: 100 });
    const fake = shell();
    localStorage.setItem("perchling.proactive.lastAt", String(Date.now() - 4 * minute));
    await tick(loaded);
    expect(sends(fake)).toBe(0);
    localStorage.setItem("perchling.proactive.lastAt", String(Date.now() + 10 * minute));
    vi.setSystemTime(Date.now() + 14 * minute);
    await tick(loaded);
    expect(sends(fake)).toBe(0);
    vi.setSystemTime(Date.now() + minute);
    await tick(loaded);
    expect(sends(fake)).toBe(1);
  });

  it("stops at the daily maximum and starts again after 00:00 UTC", async () => {
    vi.setSystemTime(new Date("2026-03-01T23:00:00Z"));
    const loaded = await loadPage({ enabled: true, interval_minutes: 5, daily_max: 2 });
    const fake = shell();
    for (let i = 0; i < 4; i += 1) {
      await tick(loaded);
      vi.setSystemTime(Date.now() + 6 * minute);
    }
    expect(sends(fake)).toBe(2);
    expect(localStorage.getItem("perchling.proactive.date")).toBe("2026-03-01");

    vi.setSystemTime(new Date("2026-03-02T00:00:00Z"));
    await tick(loaded);
    expect(sends(fake)).toBe(3);
    expect(localStorage.getItem("perchling.proactive.date")).toBe("2026-03-02");
    expect(localStorage.getItem("perchling.proactive.count")).toBe("1");
  });

  it("is held back by the daily send limit whatever the daily maximum says", async () => {
    const loaded = await loadPage({ enabled: true, interval_minutes: 5, daily_max: 500 });
    const fake = shell();
    localStorage.setItem("perchling.daily.date", new Date().toISOString().slice(0, 10));
    localStorage.setItem("perchling.daily.count", "100");
    await tick(loaded);
    expect(sends(fake)).toBe(0);
  });

  it.each(["typing", "listening", "thinking", "speaking"] as const)(
    "starts nothing while %s",
    async (busy) => {
      const loaded = await loadPage({ enabled: true, interval_minutes: 5, daily_max: 100 });
      const fake = shell();
      loaded.state.setConversationState(loaded.page, busy);
      await tick(loaded);
      expect(sends(fake)).toBe(0);
    },
  );

  it("starts nothing when switched off or without a configuration", async () => {
    const off = await loadPage({ enabled: false, interval_minutes: 5, daily_max: 100 });
    const fake = shell();
    await tick(off);
    const none = await loadPage(null);
    await tick(none);
    expect(sends(fake)).toBe(0);
  });
});

describe("runProactiveTalk", () => {
  it("shows the reply before its speech is fetched, and no user bubble", async () => {
    const loaded = await loadPage({ enabled: true, interval_minutes: 5, daily_max: 100 });
    const seen: { bubbles: string[]; state: string }[] = [];
    const fake = shell({
      generate_tts_audio: (args) => {
        seen.push({ bubbles: bubbles(), state: loaded.page.conversationState });
        expect(args).toEqual({ text: "ゲーム楽しい？", emotion: "happy" });
        return { audio_base64: wavBase64, mime_type: "audio/wav" };
      },
    });
    await tick(loaded);
    expect(seen).toEqual([{ bubbles: ["ゲーム楽しい？"], state: "speaking" }]);
    expect(loaded.viewer).toContainEqual({ operation: "setEmotion", argument: "happy" });
    expect(document.querySelectorAll("#chat-log > .msg.user")).toHaveLength(0);
    expect(localStorage.getItem("perchling.daily.count")).toBe("1");
    expect(loaded.page.conversationState).toBe("idle");
    expect(commandsCalled(fake)).toEqual(["send_text_message", "generate_tts_audio"]);
  });

  it("keeps the reply but counts no talk when the speech fails", async () => {
    const loaded = await loadPage({ enabled: true, interval_minutes: 5, daily_max: 100 });
    shell({
      generate_tts_audio: () => {
        throw "voicevox synthesis failed: 500 Internal Server Error";
      },
    });
    await tick(loaded);
    expect(bubbles()).toEqual(["ゲーム楽しい？"]);
    expect(localStorage.getItem("perchling.proactive.lastAt")).toBeNull();
    expect(Number(localStorage.getItem("perchling.proactive.count"))).toBe(0);
    expect(localStorage.getItem("perchling.daily.count")).toBe("1");
    expect(loaded.page.conversationState).toBe("idle");
  });

  it("removes the typing bubble and says nothing when the request fails", async () => {
    const loaded = await loadPage({ enabled: true, interval_minutes: 5, daily_max: 100 });
    shell({
      send_text_message: () => {
        throw "http status 500: boom";
      },
    });
    await tick(loaded);
    expect(document.querySelectorAll("#chat-log > .msg")).toHaveLength(0);
    expect(localStorage.getItem("perchling.daily.count")).toBe("1");
  });
});

describe("settings controls and timer", () => {
  function controls() {
    return {
      checkbox: document.getElementById("proactive-enabled") as HTMLInputElement,
      field: document.getElementById("proactive-interval") as HTMLInputElement,
    };
  }

  it("shows the configuration and defaults a daily maximum of 0 to 100", async () => {
    const loaded = await loadPage({ enabled: true, interval_minutes: 45, daily_max: 0 });
    shell();
    loaded.proactive.initProactiveScheduler(loaded.page);
    expect(controls().checkbox.checked).toBe(true);
    expect(controls().field.value).toBe("45");
    expect(loaded.page.pageConfig?.proactive.daily_max).toBe(100);
  });

  it("shows off and 120 without a configuration", async () => {
    const loaded = await loadPage(null);
    loaded.proactive.initProactiveScheduler(loaded.page);
    expect(controls().checkbox.checked).toBe(false);
    expect(controls().field.value).toBe("120");
  });

  it.each([
    ["", 120],
    ["0", 120],
    ["abc", 120],
    ["3", 5],
    ["1000", 1000],
    ["7.5", 8],
    ["0.4", 5],
  ])("an interval field of %j is stored as %d", async (typed, stored) => {
    const loaded = await loadPage({ enabled: false, interval_minutes: 120, daily_max: 100 });
    const fake = shell();
    loaded.proactive.initProactiveScheduler(loaded.page);
    const { checkbox, field } = controls();
    checkbox.checked = true;
    field.value = typed;
    field.dispatchEvent(new Event("change"));
    await settle();
    expect(loaded.page.pageConfig?.proactive).toMatchObject({
      enabled: true,
      interval_minutes: stored,
    });
    expect(field.value).toBe(String(stored));
    const saved = fake.calls.filter((call) => call.command === "save_config").at(-1);
    expect((saved?.args.cfg as { proactive: unknown }).proactive).toMatchObject({
      enabled: true,
      interval_minutes: stored,
    });
  });

  it("ticks every 30 seconds from start-up", async () => {
    const loaded = await loadPage({ enabled: true, interval_minutes: 5, daily_max: 100 });
    const fake = shell();
    loaded.proactive.initProactiveScheduler(loaded.page);
    vi.advanceTimersByTime(29_999);
    await settle();
    expect(sends(fake)).toBe(0);
    vi.advanceTimersByTime(1);
    await settle();
    expect(sends(fake)).toBe(1);
  });

  it("wires nothing when a control is missing", async () => {
    const loaded = await loadPage({ enabled: true, interval_minutes: 5, daily_max: 100 });
    const fake = shell();
    controls().field.remove();
    loaded.proactive.initProactiveScheduler(loaded.page);
    vi.advanceTimersByTime(60_000);
    await settle();
    expect(sends(fake)).toBe(0);
  });
});
