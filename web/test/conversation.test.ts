import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import * as conversation from "../src/conversation";
import * as state from "../src/conversation_state";
import { createPageState } from "../src/page_state";
import {
  type ViewerCall,
  installFakeAudio,
  lastContext,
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

async function loadPage() {
  loadPageDocument();
  installFakeAudio();
  installFrameQueue();
  const viewer: ViewerCall[] = [];
  const page = createPageState();
  page.viewerHandle = recordingViewer(viewer);
  return { conversation, state, viewer, page };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

async function settle(): Promise<void> {
  for (let i = 0; i < 20; i += 1) {
    await Promise.resolve();
  }
}

function bubbles(): string[] {
  return Array.from(document.querySelectorAll("#chat-log > .msg")).map(
    (node) => `${node.classList.contains("user") ? "user" : "assistant"}: ${node.textContent}`,
  );
}

function input(): HTMLInputElement {
  return document.getElementById("text-input") as HTMLInputElement;
}

function buttonsEnabled(): { send: boolean; mic: boolean } {
  return {
    send: !(document.getElementById("send-btn") as HTMLButtonElement).disabled,
    mic: !(document.getElementById("mic-btn") as HTMLButtonElement).disabled,
  };
}

function dialogOpen(): boolean {
  return !document.getElementById("auth-overlay")!.classList.contains("hidden");
}

function dailyCount(): string | null {
  return localStorage.getItem("perchling.daily.count");
}

const wavBase64 = btoa(String.fromCharCode(...waveBytes()));

function signedIn(extra: Record<string, CommandHandler> = {}): FakeShell {
  return installFakeShell({
    proxy_get_account_status: () => ({ has_credentials: true, account_id: "acc_1" }),
    proxy_validate_stored: () => true,
    send_text_message: () => ({ assistant_text: "やったのだ！" }),
    generate_tts_audio: () => ({ audio_base64: wavBase64, mime_type: "audio/wav" }),
    ...extra,
  });
}

// Lets the playback that has started run to its end.
async function finishPlayback(): Promise<void> {
  await settle();
  lastContext().sources.at(-1)?.end();
  await settle();
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  removeFakeShell();
  vi.unstubAllGlobals();
});

describe("guessEmotion", () => {
  it.each([
    ["楽しいけど困った", "happy"],
    ["困惑しています", "sad"],
    ["うーん", "confused"],
    ["それはwwだね", "happy"],
    ["WW", "neutral"],
    ["w だけ", "neutral"],
    ["最高なのだ", "happy"],
    ["さみしいのだ", "sad"],
    ["むかつく", "angry"],
    ["許せないのだ", "angry"],
    ["びっくりした", "surprised"],
    ["本当に？", "surprised"],
    ["どうしようかな", "confused"],
    ["こんにちは", "neutral"],
    ["", "neutral"],
  ])("%s → %s", async (text, emotion) => {
    const { conversation } = await loadPage();
    expect(conversation.guessEmotion(text)).toBe(emotion);
  });
});

describe("failure display", () => {
  const auth = "エラー: 認証が必要です。アカウント設定を確認してください。";
  const limit = "エラー: 1日の利用回数上限に達しました。明日また試してください。";
  it.each([
    ['http status 401: {"error":"Unauthorized"} (provider=open_ai, base_url=http://x)', auth, true],
    ["unauthorized", auth, true],
    ["http status 401: missing proxy credentials", auth, true],
    ["MISSING PROXY CREDENTIALS", auth, true],
    ['http status 429: {"error":"Daily limit exceeded"}', limit, false],
    ["upstream rate limit", limit, false],
    ["http status 401 after 429", auth, true],
    ["http status 4010: nope", "エラー: http status 4010: nope", false],
    ["code 14290", "エラー: code 14290", false],
    [
      "voicevox audio_query failed: 500 Internal Server Error boom",
      "エラー: voicevox audio_query failed: 500 Internal Server Error boom",
      false,
    ],
  ])("%s", async (error, bubble, runGate) => {
    const { conversation } = await loadPage();
    expect(conversation.sendFailureDisplay(error)).toEqual({ bubble, runGate });
  });
});

describe("sendUserMessage", () => {
  it("runs the turn in order and shows the reply only once its audio has arrived", async () => {
    const { conversation, viewer, page } = await loadPage();
    const chat = deferred<unknown>();
    const speech = deferred<unknown>();
    const fake = signedIn({
      send_text_message: () => chat.promise,
      generate_tts_audio: () => speech.promise,
    });
    input().value = "  こんにちは\u3000";
    const sending = conversation.sendUserMessage(page, input().value);
    await settle();
    expect(bubbles()).toEqual(["user: こんにちは", "assistant: 入力中..."]);
    expect(input().value).toBe("");
    expect(buttonsEnabled()).toEqual({ send: false, mic: false });
    expect(dailyCount()).toBe("1");
    expect(page.conversationState).toBe("idle");
    expect(commandsCalled(fake)).toEqual(["proxy_get_account_status", "send_text_message"]);
    expect(fake.calls[1].args).toEqual({ text: "こんにちは" });

    chat.resolve({ assistant_text: "本当に？びっくりなのだ" });
    await settle();
    expect(viewer).toContainEqual({ operation: "setEmotion", argument: "surprised" });
    expect(fake.calls[2]).toEqual({
      command: "generate_tts_audio",
      args: { text: "本当に？びっくりなのだ", emotion: "surprised" },
    });
    expect(bubbles()).toEqual(["user: こんにちは", "assistant: 入力中..."]);

    speech.resolve({ audio_base64: wavBase64, mime_type: "audio/wav" });
    await settle();
    expect(bubbles()).toEqual(["user: こんにちは", "assistant: 本当に？びっくりなのだ"]);
    expect(page.conversationState).toBe("speaking");
    expect(viewer).toContainEqual({ operation: "setSpeaking", argument: true });
    expect(lastContext().sources[0].started).toBe(true);

    await finishPlayback();
    await sending;
    expect(page.conversationState).toBe("idle");
    expect(buttonsEnabled()).toEqual({ send: true, mic: true });
    expect(viewer.at(-1)).toEqual({ operation: "setSpeaking", argument: false });
  });

  it("does nothing at all for blanks", async () => {
    const { conversation, page } = await loadPage();
    const fake = signedIn();
    await conversation.sendUserMessage(page, " \u3000\n\t");
    expect(fake.calls).toEqual([]);
    expect(bubbles()).toEqual([]);
    expect(dailyCount()).toBeNull();
  });

  it("refuses the 101st send of a UTC day locally, keeping the text", async () => {
    const { conversation, state, page } = await loadPage();
    const fake = signedIn();
    localStorage.setItem("perchling.daily.date", new Date().toISOString().slice(0, 10));
    localStorage.setItem("perchling.daily.count", "100");
    state.setConversationState(page, "typing");
    input().value = "もう一回";
    await conversation.sendUserMessage(page, "もう一回");
    expect(fake.calls).toEqual([]);
    expect(bubbles()).toEqual([
      "assistant: 今日は疲れて喋れないのだ。明日また話しかけてほしいのだ。",
    ]);
    expect(input().value).toBe("もう一回");
    expect(dailyCount()).toBe("100");
    expect(page.conversationState).toBe("idle");
    expect(buttonsEnabled()).toEqual({ send: true, mic: true });
  });

  it("runs the gate first when no credentials are stored, and counts nothing", async () => {
    const { conversation, state, page } = await loadPage();
    const fake = installFakeShell({
      proxy_get_account_status: () => ({ has_credentials: false, account_id: null }),
    });
    state.setConversationState(page, "typing");
    input().value = "やあ";
    await conversation.sendUserMessage(page, "やあ");
    expect(commandsCalled(fake)).toEqual(["proxy_get_account_status", "proxy_get_account_status"]);
    expect(dialogOpen()).toBe(true);
    expect(buttonsEnabled()).toEqual({ send: false, mic: false });
    expect(bubbles()).toEqual([
      "assistant: アカウント設定が必要です。画面の案内に従って登録してください。",
    ]);
    expect(input().value).toBe("やあ");
    expect(Number(dailyCount() ?? 0)).toBe(0);
    expect(page.conversationState).toBe("typing");
  });

  it("treats a failing account check like missing credentials", async () => {
    const { conversation, page } = await loadPage();
    installFakeShell({});
    await conversation.sendUserMessage(page, "やあ");
    expect(bubbles()).toEqual([
      "assistant: アカウント設定が必要です。画面の案内に従って登録してください。",
    ]);
  });

  it("shows the sign-in message, opens the gate and still ends with the chat usable", async () => {
    const { conversation, page } = await loadPage();
    const fake = signedIn({
      send_text_message: () => {
        throw 'http status 401: {"error":"Unauthorized"} (provider=open_ai, base_url=http://127.0.0.1:1)';
      },
      proxy_validate_stored: () => false,
    });
    await conversation.sendUserMessage(page, "やあ");
    expect(bubbles()).toEqual([
      "user: やあ",
      "assistant: エラー: 認証が必要です。アカウント設定を確認してください。",
    ]);
    expect(commandsCalled(fake)).toContain("proxy_validate_stored");
    expect(dialogOpen()).toBe(true);
    expect(buttonsEnabled()).toEqual({ send: true, mic: true });
    expect(page.conversationState).toBe("idle");
    expect(dailyCount()).toBe("1");
  });

  it("shows the usage-limit message for a refused send, which has been counted", async () => {
    const { conversation, page } = await loadPage();
    const fake = signedIn({
      send_text_message: () => {
        throw 'http status 429: {"error":"Daily limit exceeded"} (provider=open_ai, base_url=http://x)';
      },
    });
    await conversation.sendUserMessage(page, "やあ");
    expect(bubbles()).toEqual([
      "user: やあ",
      "assistant: エラー: 1日の利用回数上限に達しました。明日また試してください。",
    ]);
    expect(commandsCalled(fake)).not.toContain("proxy_validate_stored");
    expect(dailyCount()).toBe("1");
  });

  it("shows no reply when its speech cannot be had", async () => {
    const { conversation, page } = await loadPage();
    signedIn({
      generate_tts_audio: () => {
        throw "voicevox audio_query failed: 503 Service Unavailable busy";
      },
    });
    await conversation.sendUserMessage(page, "やあ");
    expect(bubbles()).toEqual([
      "user: やあ",
      "assistant: エラー: voicevox audio_query failed: 503 Service Unavailable busy",
    ]);
    expect(buttonsEnabled()).toEqual({ send: true, mic: true });
  });

  it("shows the reply and then the error when the audio cannot be decoded", async () => {
    const { conversation, page } = await loadPage();
    signedIn({ generate_tts_audio: () => ({ audio_base64: "AAAA", mime_type: "audio/wav" }) });
    await conversation.sendUserMessage(page, "やあ");
    expect(bubbles()).toEqual([
      "user: やあ",
      "assistant: やったのだ！",
      "assistant: エラー: EncodingError: Unable to decode audio data",
    ]);
    expect(page.conversationState).toBe("idle");
  });

  it("ends in the error bubble outside the desktop runtime", async () => {
    const { conversation, page } = await loadPage();
    await conversation.sendUserMessage(page, "やあ");
    const shown = bubbles();
    expect(shown[0]).toBe("user: やあ");
    expect(shown[1]).toMatch(/^assistant: エラー: Error: The desktop runtime is not available/);
    expect(dailyCount()).toBe("1");
  });
});
