import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { createPageState } from "../src/page_state";
import * as prefs from "../src/preference_controls";
import * as player from "../src/speech_player";
import {
  type ViewerCall,
  FakeAudioContext,
  installFakeAudio,
  lastContext,
  recordingViewer,
  waveBytes,
} from "./fake_audio";
import { installFakeShell, removeFakeShell } from "./fake_shell";
import { installFrameQueue } from "./frames";

async function load() {
  installFakeAudio();
  const viewer: ViewerCall[] = [];
  const page = createPageState();
  page.viewerHandle = recordingViewer(viewer);
  return { player, viewer, prefs, page };
}

// Bytes whose time-domain RMS is exactly the given value (a square wave of that height).
function samplesWithRms(rms: number): Uint8Array {
  const step = Math.round(rms * 128);
  const samples = new Uint8Array(1024);
  samples.forEach((_, i) => (samples[i] = i % 2 === 0 ? 128 + step : 128 - step));
  return samples;
}

async function settle(): Promise<void> {
  for (let i = 0; i < 10; i += 1) {
    await Promise.resolve();
  }
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  removeFakeShell();
  vi.unstubAllGlobals();
});

describe("base64", () => {
  it("round-trips every byte value and lengths across the 32,768-byte steps", async () => {
    const { player } = await load();
    for (const length of [0, 1, 2, 3, 32767, 32768, 32769, 100_000]) {
      const bytes = new Uint8Array(length).map((_, i) => (i * 7 + 3) & 0xff);
      const text = player.bytesToBase64(bytes);
      expect(text.length % 4).toBe(0);
      expect(player.base64ToBytes(text)).toEqual(bytes);
    }
    // Comparing 100,000 bytes one by one takes seconds on a loaded machine.
  }, 60_000);

  it("writes the standard padded alphabet", async () => {
    const { player } = await load();
    expect(player.bytesToBase64(new Uint8Array([0xfb, 0xff, 0xbf]))).toBe("+/+/");
    expect(player.bytesToBase64(new TextEncoder().encode("ab"))).toBe("YWI=");
    expect(player.base64ToBytes("YWI=")).toEqual(new Uint8Array([0x61, 0x62]));
  });
});

describe("mouth mapping", () => {
  it.each([
    { rms: 0, mouth: 0 },
    { rms: 1 / 128, mouth: 0 },
    { rms: 2 / 128, mouth: Math.sqrt((2 / 128 - 0.015) * 11) },
    // (0.0234 - 0.015) * 11 = 0.0924 → √ = 0.304
    { rms: 3 / 128, mouth: Math.sqrt((3 / 128 - 0.015) * 11) },
    { rms: 6 / 128, mouth: 0.55 },
    { rms: 1, mouth: 0.55 },
  ])("rms $rms gives mouth $mouth", async ({ rms, mouth }) => {
    const { player } = await load();
    expect(player.mouthLevel(samplesWithRms(rms))).toBeCloseTo(mouth, 6);
  });

  it("cycles aa, ih, ou, ee, oh every 120 ms while the mouth is open, else stays aa", async () => {
    const { player } = await load();
    const open = 0.3;
    expect([0, 119, 120, 240, 360, 480, 600, 719].map((t) => player.visemeFor(open, t))).toEqual([
      "aa",
      "aa",
      "ih",
      "ou",
      "ee",
      "oh",
      "aa",
      "aa",
    ]);
    expect(player.visemeFor(0.08, 250)).toBe("aa");
    expect(player.visemeFor(0.081, 250)).toBe("ou");
  });
});

describe("playback", () => {
  it("builds one context and gain for the page, and a source and analyser per playback", async () => {
    const { player, prefs, page } = await load();
    installFrameQueue();
    prefs.setVolume(page, 0.4);
    const first = player.playSpeechAudio(page, waveBytes());
    await settle();
    const context = lastContext();
    expect(context.state).toBe("running");
    const [source] = context.sources;
    const [analyser] = context.analysers;
    expect(source.started).toBe(true);
    expect(analyser.fftSize).toBe(1024);
    expect(analyser.smoothingTimeConstant).toBe(0.7);
    // source → analyser → gain → destination: the level is taken before the volume.
    expect(source.outputs).toEqual([analyser]);
    expect(analyser.outputs).toEqual([page.speechPlayer.outputGain]);
    expect(page.speechPlayer.outputGain?.gain.value).toBe(0.4);
    expect((page.speechPlayer.outputGain as unknown as { outputs: unknown[] }).outputs).toEqual([
      context.destination,
    ]);

    const second = player.playSpeechAudio(page, waveBytes());
    await first;
    await settle();
    expect(source.stopped).toBe(true);
    expect(FakeAudioContext.instances).toHaveLength(1);
    expect(context.gains).toHaveLength(1);
    expect(context.sources).toHaveLength(2);
    context.sources[1].end();
    await second;
  });

  it("starts the gain silent when muted, and the volume controls reach it later", async () => {
    const { player, prefs, page } = await load();
    installFrameQueue();
    prefs.setVolume(page, 0.9);
    prefs.setMute(page, true);
    const playing = player.playSpeechAudio(page, waveBytes());
    await settle();
    expect(page.speechPlayer.outputGain?.gain.value).toBe(0);
    prefs.setMute(page, false);
    expect(page.speechPlayer.outputGain?.gain.value).toBe(0.9);
    lastContext().sources[0].end();
    await playing;
  });

  it("moves the mouth from the measured level each frame, also when muted, and closes it at the end", async () => {
    const { player, prefs, viewer, page } = await load();
    const frames = installFrameQueue();
    prefs.setMute(page, true);
    const playing = player.playSpeechAudio(page, waveBytes());
    await settle();
    const analyser = lastContext().analysers[0];
    analyser.level = 128 + 64;
    viewer.length = 0;
    frames.run(250);
    expect(viewer).toEqual([
      { operation: "setMouth", argument: 0.55 },
      { operation: "setPhoneme", argument: "ou" },
    ]);
    analyser.level = 128;
    viewer.length = 0;
    frames.run(260);
    expect(viewer).toEqual([
      { operation: "setMouth", argument: 0 },
      { operation: "setPhoneme", argument: "aa" },
    ]);
    expect(frames.pending()).toBe(1);

    lastContext().sources[0].end();
    await playing;
    expect(viewer.at(-1)).toEqual({ operation: "setMouth", argument: 0 });
    viewer.length = 0;
    frames.run(300);
    expect(viewer).toEqual([]);
    expect(frames.pending()).toBe(0);
  });

  it("leaves the caller's bytes intact and fails on audio it cannot decode", async () => {
    const { player, page } = await load();
    installFrameQueue();
    const bytes = waveBytes(80);
    const playing = player.playSpeechAudio(page, bytes);
    await settle();
    expect(bytes.length).toBe(80);
    lastContext().sources[0].end();
    await playing;
    await expect(player.playSpeechAudio(page, new Uint8Array([1, 2, 3]))).rejects.toThrow(/decode/);
  });

  it("stopPlayback without a playback only closes the mouth", async () => {
    const { player, viewer, page } = await load();
    player.stopPlayback(page);
    expect(viewer).toEqual([{ operation: "setMouth", argument: 0 }]);
  });
});

describe("fetchSpeechAudio", () => {
  it("asks generate_tts_audio with the text and emotion and decodes the Base64 audio", async () => {
    const { player } = await load();
    const fake = installFakeShell({
      generate_tts_audio: () => ({ audio_base64: "UklGRgAB", mime_type: "audio/wav" }),
    });
    const bytes = await player.fetchSpeechAudio("やった！", "happy");
    expect(fake.calls).toEqual([
      { command: "generate_tts_audio", args: { text: "やった！", emotion: "happy" } },
    ]);
    expect(Array.from(bytes)).toEqual([0x52, 0x49, 0x46, 0x46, 0x00, 0x01]);
  });
});
