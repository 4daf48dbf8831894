// Speech playback through Web Audio with lip-sync on the avatar, and the Base64 helpers for
// the audio that crosses the command bridge.

import { callBackend } from "./bridge";
import type { PageState } from "./page_state";
import type { AvatarViewerHandle } from "./viewer_handle";

export const visemeCycle = ["aa", "ih", "ou", "ee", "oh"] as const;
export const analyserFftSize = 1024;
export const analyserSmoothing = 0.7;
export const visemeStepMs = 120;
const base64ChunkBytes = 32768;

// The audio objects of the page's speech: one context and one output gain, made with the first
// sound, and the stop of the playback under way.
export interface SpeechPlayer {
  context: AudioContext | undefined;
  outputGain: GainNode | undefined;
  stopCurrent: (() => void) | undefined;
}

export function createSpeechPlayer(): SpeechPlayer {
  return { context: undefined, outputGain: undefined, stopCurrent: undefined };
}

// The level of the output as the volume and mute controls set it.
export function outputLevel(page: PageState): number {
  return page.preferences.muted ? 0 : page.preferences.volumeLevel;
}

// Written into the gain whenever it exists; a gain made later starts at the same level.
export function applyOutputLevel(page: PageState): void {
  const gain = page.speechPlayer.outputGain;
  if (gain) {
    gain.gain.value = outputLevel(page);
  }
}

export function bytesToBase64(bytes: Uint8Array): string {
  let binary = "";
  for (let start = 0; start < bytes.length; start += base64ChunkBytes) {
    const chunk = bytes.subarray(start, start + base64ChunkBytes);
    binary += String.fromCharCode(...chunk);
  }
  return btoa(binary);
}

export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) {
    bytes[i] = binary.charCodeAt(i);
  }
  return bytes;
}

// The mouth opening for one frame of time-domain samples (bytes centred on 128).
export function mouthLevel(samples: Uint8Array): number {
  let sum = 0;
  for (const sample of samples) {
    const x = (sample - 128) / 128;
    sum += x * x;
  }
  const rms = Math.sqrt(sum / samples.length);
  const level = Math.min(1, Math.max(0, (rms - 0.015) * 11));
  return Math.min(0.55, Math.sqrt(level));
}

// A barely open mouth keeps the neutral shape; an open one steps through the visemes.
export function visemeFor(mouth: number, nowMs: number): string {
  if (mouth <= 0.08) {
    return "aa";
  }
  return visemeCycle[Math.floor((nowMs / visemeStepMs) % visemeCycle.length)];
}

export function lipSyncFrame(
  viewer: AvatarViewerHandle | undefined,
  analyser: AnalyserNode,
  samples: Uint8Array<ArrayBuffer>,
  nowMs: number,
): void {
  analyser.getByteTimeDomainData(samples);
  const mouth = mouthLevel(samples);
  viewer?.setMouth(mouth);
  viewer?.setPhoneme(visemeFor(mouth, nowMs));
}

export function stopPlayback(page: PageState): void {
  const player = page.speechPlayer;
  try {
    player.stopCurrent?.();
  } catch {
    // The playback is forgotten and the mouth closed all the same.
  } finally {
    player.stopCurrent = undefined;
    page.viewerHandle?.setMouth(0);
  }
}

async function ensureContext(player: SpeechPlayer): Promise<AudioContext> {
  player.context ??= new AudioContext();
  if (player.context.state === "suspended") {
    await player.context.resume();
  }
  return player.context;
}

function ensureOutputGain(page: PageState, context: AudioContext): GainNode {
  const player = page.speechPlayer;
  if (player.outputGain) {
    return player.outputGain;
  }
  const gain = context.createGain();
  gain.gain.value = outputLevel(page);
  gain.connect(context.destination);
  player.outputGain = gain;
  return gain;
}

// Settles when the playback ends, also when it is stopped; fails when the audio cannot be
// decoded.
export async function playSpeechAudio(page: PageState, bytes: Uint8Array): Promise<void> {
  stopPlayback(page);
  const context = await ensureContext(page.speechPlayer);
  const gain = ensureOutputGain(page, context);
  // The decoder takes over the buffer it is given.
  const decoded = await context.decodeAudioData(bytes.slice().buffer);

  const source = context.createBufferSource();
  source.buffer = decoded;
  const analyser = context.createAnalyser();
  analyser.fftSize = analyserFftSize;
  analyser.smoothingTimeConstant = analyserSmoothing;
  // Measured before the gain, so the mouth moves when muted too.
  source.connect(analyser);
  analyser.connect(gain);

  let stopped = false;
  page.speechPlayer.stopCurrent = () => {
    stopped = true;
    try {
      source.stop();
    } catch {
      // Not started yet, or already over.
    }
  };

  const samples = new Uint8Array(analyserFftSize);
  const frame = (now: number) => {
    if (stopped) {
      return;
    }
    lipSyncFrame(page.viewerHandle, analyser, samples, now);
    requestAnimationFrame(frame);
  };
  await new Promise<void>((resolve) => {
    source.addEventListener("ended", () => resolve(), { once: true });
    source.start();
    requestAnimationFrame(frame);
  });
  stopPlayback(page);
}

export async function fetchSpeechAudio(text: string, emotion: string): Promise<Uint8Array> {
  const audio = await callBackend("generate_tts_audio", { text, emotion });
  return base64ToBytes(audio.audio_base64);
}
