// A small stand-in for Web Audio (jsdom has none): enough nodes to follow the playback graph,
// a decoder that refuses what is not a RIFF file, and sources that end when told to.

import type { AvatarViewerHandle } from "../src/viewer_handle";

export class FakeNode {
  outputs: FakeNode[] = [];
  constructor(readonly kind: string) {}
  connect(node: FakeNode): FakeNode {
    this.outputs.push(node);
    return node;
  }
}

export class FakeGain extends FakeNode {
  gain = { value: 1 };
  constructor() {
    super("gain");
  }
}

export class FakeAnalyser extends FakeNode {
  fftSize = 2048;
  smoothingTimeConstant = 0.8;
  // What the next frame reads, as bytes centred on 128.
  level = 128;
  constructor() {
    super("analyser");
  }
  getByteTimeDomainData(samples: Uint8Array): void {
    samples.fill(this.level);
  }
}

export class FakeSource extends FakeNode {
  buffer: unknown = null;
  started = false;
  stopped = false;
  private listeners: (() => void)[] = [];
  constructor() {
    super("source");
  }
  addEventListener(_type: "ended", listener: () => void): void {
    this.listeners.push(listener);
  }
  start(): void {
    this.started = true;
  }
  stop(): void {
    if (!this.started) {
      throw new Error("InvalidStateError");
    }
    this.stopped = true;
    queueMicrotask(() => this.end());
  }
  end(): void {
    const listeners = this.listeners;
    this.listeners = [];
    listeners.forEach((listener) => listener());
  }
}

export class FakeAudioContext {
  static instances: FakeAudioContext[] = [];
  state: "suspended" | "running" = "suspended";
  destination = new FakeNode("destination");
  gains: FakeGain[] = [];
  sources: FakeSource[] = [];
  analysers: FakeAnalyser[] = [];
  decoded: number[] = [];
  constructor() {
    FakeAudioContext.instances.push(this);
  }
  async resume(): Promise<void> {
    this.state = "running";
  }
  createGain(): FakeGain {
    const node = new FakeGain();
    this.gains.push(node);
    return node;
  }
  createBufferSource(): FakeSource {
    const node = new FakeSource();
    this.sources.push(node);
    return node;
  }
  createAnalyser(): FakeAnalyser {
    const node = new FakeAnalyser();
    this.analysers.push(node);
    return node;
  }
  async decodeAudioData(buffer: ArrayBuffer): Promise<{ length: number }> {
    const bytes = new Uint8Array(buffer);
    if (String.fromCharCode(...bytes.subarray(0, 4)) !== "RIFF") {
      throw new DOMException("Unable to decode audio data", "EncodingError");
    }
    this.decoded.push(bytes.length);
    // Like the real decoder, it takes the buffer over.
    structuredClone(buffer, { transfer: [buffer] });
    return { length: bytes.length };
  }
}

export function installFakeAudio(): void {
  FakeAudioContext.instances = [];
  (globalThis as unknown as { AudioContext: unknown }).AudioContext = FakeAudioContext;
}

export function lastContext(): FakeAudioContext {
  const context = FakeAudioContext.instances.at(-1);
  if (!context) {
    throw new Error("no AudioContext was created");
  }
  return context;
}

// A WAVE file's first bytes are enough for the fake decoder.
export function waveBytes(size = 64): Uint8Array {
  const bytes = new Uint8Array(size);
  bytes.set([0x52, 0x49, 0x46, 0x46]);
  return bytes;
}

export interface ViewerCall {
  operation: keyof AvatarViewerHandle;
  argument?: unknown;
}

export function recordingViewer(calls: ViewerCall[]): AvatarViewerHandle {
  const record = (operation: keyof AvatarViewerHandle) => (argument?: unknown) => {
    calls.push({ operation, argument });
  };
  return {
    setSpeaking: record("setSpeaking"),
    setMouth: record("setMouth"),
    setPhoneme: record("setPhoneme"),
    setEmotion: record("setEmotion"),
    loadModel: async () => undefined,
    loadDefaultModel: async () => undefined,
    setModelFlip: record("setModelFlip"),
    refreshRelaxPose: () => undefined,
  };
}
