// Speech playback through Web Audio with lip-sync on the avatar, and the Base64 helpers for
// the audio that crosses the command bridge.

import { callBackend } from "./bridge";
import { outputGain, setOutputGain } from "./output_gain";
import { muted, volumeLevel } from "./preference_controls";
import { viewerHandle } from "./viewer_handle";

export const visemeCycle = ["aa", "ih", "ou", "ee", "oh"] as const;
export const analyserFftSize = 1024;
export const analyserSmoothing = 0.7;
export const visemeStepMs = 120;
const base64ChunkBytes = 32768;

let playbackContext: AudioContext | undefined;
let currentPlaybackStop: (() => void) | undefined;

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

export function lipSyncFrame(analyser: AnalyserNode, samples: Uint8Array<ArrayBuffer>, nowMs: number): void {
  analyser.getByteTimeDomainData(samples);
  const mouth = mouthLevel(samples);
  viewerHandle?.setMouth(mouth);
  viewerHandle?.setPhoneme(visemeFor(mouth, nowMs));
}

export function stopPlayback(): void {
  try {
    currentPlaybackStop?.();
  } catch {
    // The playback is forgotten and the mouth closed all the same.
  } finally {
    currentPlaybackStop = undefined;
    viewerHandle?.setMouth(0);
  }
}

async function ensureContext(): Promise<AudioContext> {
  playbackContext ??= new AudioContext();
  if (playbackContext.state === "suspended") {
    await playbackContext.resume();
  }
  return playbackContext;
}

function ensureOutputGain(context: AudioContext): GainNode {
  if (outputGain) {
    return outputGain;
  }
  const gain = context.createGain();
  gain.gain.value = muted ? 0 : volumeLevel;
  gain.connect(context.destination);
  setOutputGain(gain);
  return gain;
}

// Settles when the playback ends, also when it is stopped; fails when the audio cannot be
// decoded.
export async function playSpeechAudio(bytes: Uint8Array): Promise<void> {
  stopPlayback();
  const context = await ensureContext();
  const gain = ensureOutputGain(context);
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
  currentPlaybackStop = () => {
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
    lipSyncFrame(analyser, samples, now);
    requestAnimationFrame(frame);
  };
  await new Promise<void>((resolve) => {
    source.addEventListener("ended", () => resolve(), { once: true });
    source.start();
    requestAnimationFrame(frame);
  });
  stopPlayback();
}

export async function fetchSpeechAudio(text: string, emotion: string): Promise<Uint8Array> {
  const audio = await callBackend("generate_tts_audio", { text, emotion });
  return base64ToBytes(audio.audio_base64);
}
