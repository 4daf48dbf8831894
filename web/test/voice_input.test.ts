import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import * as state from "../src/conversation_state";
import { createPageState } from "../src/page_state";
import * as voice from "../src/voice_input";
import { installFakeAudio } from "./fake_audio";
import {
  type CommandHandler,
  type FakeShell,
  commandsCalled,
  installFakeShell,
  removeFakeShell,
} from "./fake_shell";
import { installFrameQueue } from "./frames";
import { loadPageDocument } from "./page_document";

class FakeTrack {
  stopped = false;
  stop(): void {
    this.stopped = true;
  }
}

class FakeStream {
  tracks = [new FakeTrack()];
  getTracks(): FakeTrack[] {
    return this.tracks;
  }
}

// Like this web view's recorder: no listed type is supported, the type is known only once
// recording, and the data arrives in one piece after stop.
class FakeRecorder {
  static supported: string[] = [];
  static instances: FakeRecorder[] = [];
  static recordedType = "audio/mp4; codecs=mp4a";
  static failToCreate = false;
  static isTypeSupported(type: string): boolean {
    return FakeRecorder.supported.includes(type);
  }
  state: "inactive" | "recording" = "inactive";
  mimeType: string;
  startArguments: unknown[] = [];
  data = new Uint8Array([0x00, 0x00, 0x00, 0x18, 0x66, 0x74, 0x79, 0x70]);
  private listeners = new Map<string, ((event: { data: Blob }) => void)[]>();
  constructor(
    readonly stream: FakeStream,
    readonly options?: { mimeType?: string },
  ) {
    if (FakeRecorder.failToCreate) {
      throw new DOMException("no encoder", "NotSupportedError");
    }
    this.mimeType = options?.mimeType ?? "";
    FakeRecorder.instances.push(this);
  }
  addEventListener(type: string, listener: (event: { data: Blob }) => void): void {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), listener]);
  }
  private emit(type: string, data: Blob): void {
    (this.listeners.get(type) ?? []).forEach((listener) => listener({ data }));
  }
  start(...args: unknown[]): void {
    this.startArguments = args;
    this.state = "recording";
  }
  stop(): void {
    this.state = "inactive";
    this.mimeType ||= FakeRecorder.recordedType;
    setTimeout(() => {
      this.emit("dataavailable", new Blob([], { type: this.mimeType }));
      this.emit("dataavailable", new Blob([this.data], { type: this.mimeType }));
      this.emit("stop", new Blob());
    }, 0);
  }
}

type Page = Awaited<ReturnType<typeof loadPage>>;

async function loadPage(microphone: "ok" | "refused" = "ok") {
  loadPageDocument();
  installFakeAudio();
  installFrameQueue();
  FakeRecorder.instances = [];
  FakeRecorder.supported = [];
  FakeRecorder.failToCreate = false;
  vi.stubGlobal("MediaRecorder", FakeRecorder);
  const streams: FakeStream[] = [];
  const constraints: unknown[] = [];
  Object.defineProperty(navigator, "mediaDevices", {
    configurable: true,
    value: {
      getUserMedia: async (wanted: unknown) => {
        constraints.push(wanted);
        if (microphone === "refused") {
          throw new DOMException("denied", "NotAllowedError");
        }
        const stream = new FakeStream();
        streams.push(stream);
        return stream;
      },
    },
  });
  return { voice, state, streams, constraints, page: createPageState() };
}

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
}

function bubbles(): string[] {
  return Array.from(document.querySelectorAll("#chat-log > .msg")).map(
    (node) => `${node.classList.contains("user") ? "user" : "assistant"}: ${node.textContent}`,
  );
}

function micText(): string | null {
  return document.getElementById("mic-btn")!.textContent;
}

function shell(handlers: Record<string, CommandHandler> = {}): FakeShell {
  return installFakeShell({
    stop_speaking: () => null,
    transcribe_audio: () => "こんにちは",
    proxy_get_account_status: () => ({ has_credentials: true, account_id: "acc_1" }),
    proxy_validate_stored: () => true,
    send_text_message: () => {
      throw "http status 503: later";
    },
    ...handlers,
  });
}

async function record(loaded: Page): Promise<void> {
  await loaded.voice.startVoiceInput(loaded.page);
  await loaded.voice.stopVoiceInput(loaded.page);
  await settle();
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  removeFakeShell();
  vi.unstubAllGlobals();
});

describe("recording types", () => {
  it.each([
    {
      supported: ["audio/ogg", "audio/webm", "audio/ogg;codecs=opus"],
      chosen: "audio/ogg;codecs=opus",
    },
    { supported: ["audio/ogg", "audio/webm"], chosen: "audio/webm" },
    { supported: ["audio/mp4"], chosen: undefined },
    { supported: [], chosen: undefined },
  ])("supports $supported → $chosen", async ({ supported, chosen }) => {
    const { voice } = await loadPage();
    FakeRecorder.supported = supported;
    expect(voice.chooseRecordingType()).toBe(chosen);
  });

  it.each([
    ["audio/mp4; codecs=mp4a", "audio/webm", "audio/mp4"],
    ["audio/webm;codecs=opus", "audio/webm;codecs=opus", "audio/webm"],
    ["", "audio/ogg;codecs=opus", "audio/ogg"],
    ["", ";codecs=opus", "audio/webm"],
    [";x", "audio/ogg", "audio/ogg"],
  ])("blob %j with fallback %j is sent as %j", async (blobType, fallback, sent) => {
    const { voice } = await loadPage();
    expect(voice.recordingMimeType(blobType, fallback)).toBe(sent);
  });
});

describe("voice input", () => {
  it("records, sends the recording as MP4 and passes the transcript on as a chat turn", async () => {
    const loaded = await loadPage();
    const fake = shell({ transcribe_audio: () => "  今日は晴れ  " });
    (document.getElementById("text-input") as HTMLInputElement).value = "書きかけ";
    await loaded.voice.startVoiceInput(loaded.page);
    expect(commandsCalled(fake)).toEqual(["stop_speaking"]);
    expect(loaded.page.conversationState).toBe("listening");
    expect(loaded.constraints).toEqual([{ audio: { sampleRate: { ideal: 48000 } } }]);
    expect(micText()).toBe("■");
    const [recorder] = FakeRecorder.instances;
    expect(recorder.options).toBeUndefined();
    expect(recorder.startArguments).toEqual([]);
    expect(loaded.page.voiceInput.recorder).toBe(recorder);

    await loaded.voice.stopVoiceInput(loaded.page);
    expect(loaded.streams[0].tracks[0].stopped).toBe(true);
    expect(micText()).toBe("🎙");
    expect(loaded.page.voiceInput.recorder).toBeUndefined();
    await settle();

    const transcribe = fake.calls.find((call) => call.command === "transcribe_audio");
    expect(transcribe?.args).toEqual({
      req: { audio_base64: "AAAAGGZ0eXA=", mime_type: "audio/mp4" },
    });
    const send = fake.calls.find((call) => call.command === "send_text_message");
    expect(send?.args).toEqual({ text: "今日は晴れ" });
    expect((document.getElementById("text-input") as HTMLInputElement).value).toBe("");
    expect(bubbles()[0]).toBe("user: 今日は晴れ");
    expect(loaded.page.conversationState).toBe("idle");
  });

  it("falls back to the chosen type when the recorder names none", async () => {
    const loaded = await loadPage();
    FakeRecorder.supported = ["audio/ogg;codecs=opus"];
    FakeRecorder.recordedType = "";
    const fake = shell();
    try {
      await loaded.voice.startVoiceInput(loaded.page);
      expect(FakeRecorder.instances[0].options).toEqual({ mimeType: "audio/ogg;codecs=opus" });
      FakeRecorder.instances[0].mimeType = "";
      await loaded.voice.stopVoiceInput(loaded.page);
      await settle();
    } finally {
      FakeRecorder.recordedType = "audio/mp4; codecs=mp4a";
    }
    const transcribe = fake.calls.find((call) => call.command === "transcribe_audio");
    expect((transcribe?.args.req as { mime_type: string }).mime_type).toBe("audio/ogg");
  });

  it("keeps the state while it tells of the transcription", async () => {
    const loaded = await loadPage();
    const states: string[] = [];
    shell({
      transcribe_audio: () => {
        states.push(loaded.page.conversationState);
        return "";
      },
    });
    await record(loaded);
    expect(states).toEqual(["thinking"]);
    expect(bubbles()).toEqual(["assistant: （聞き取れなかったみたい…もう一回お願い）"]);
    expect(loaded.page.conversationState).toBe("idle");
  });

  it("ends the attempt when stop_speaking fails, recording nothing", async () => {
    const loaded = await loadPage();
    shell({
      stop_speaking: () => {
        throw "tts lock poisoned";
      },
    });
    loaded.state.setConversationState(loaded.page, "typing");
    await loaded.voice.startVoiceInput(loaded.page);
    expect(bubbles()).toEqual(["assistant: 音声停止エラー: tts lock poisoned"]);
    expect(loaded.constraints).toEqual([]);
    expect(loaded.page.conversationState).toBe("typing");
    expect(micText()).toBe("🎙");
  });

  it("returns to idle without a word when the microphone is refused", async () => {
    const loaded = await loadPage("refused");
    shell();
    await loaded.voice.startVoiceInput(loaded.page);
    expect(bubbles()).toEqual([]);
    expect(loaded.page.conversationState).toBe("idle");
    expect(loaded.page.voiceInput.recorder).toBeUndefined();
    expect(micText()).toBe("🎙");
  });

  it("releases the microphone when no recorder can be made", async () => {
    const loaded = await loadPage();
    FakeRecorder.failToCreate = true;
    shell();
    await loaded.voice.startVoiceInput(loaded.page);
    expect(loaded.streams[0].tracks[0].stopped).toBe(true);
    expect(loaded.page.conversationState).toBe("idle");
    expect(bubbles()).toEqual([]);
  });

  it.each([
    {
      error: "http status 401: missing proxy credentials",
      shown: ["assistant: エラー: 認証が必要です。アカウント設定を確認してください。"],
      gate: true,
    },
    {
      error: 'http status 429: {"error":"Daily limit exceeded"}',
      shown: ['assistant: 音声認識エラー: http status 429: {"error":"Daily limit exceeded"}'],
      gate: false,
    },
    {
      error: "unsupported mime type: audio/x-flac",
      shown: ["assistant: 音声認識エラー: unsupported mime type: audio/x-flac"],
      gate: false,
    },
  ])("shows a transcription failure: $error", async ({ error, shown, gate }) => {
    const loaded = await loadPage();
    const fake = shell({
      transcribe_audio: () => {
        throw error;
      },
      proxy_validate_stored: () => false,
    });
    await record(loaded);
    expect(bubbles()).toEqual(shown);
    expect(commandsCalled(fake).includes("proxy_validate_stored")).toBe(gate);
    expect(commandsCalled(fake)).not.toContain("send_text_message");
    expect(loaded.page.conversationState).toBe("idle");
  });
});
