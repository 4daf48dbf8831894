// Speech and transcription through the page's bridge of the real program: VOICEVOX synthesis
// against the fake engine, the speech-tool commands on a system without its tools, and a
// transcription against the fake chat-proxy service.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { FakeChatProxy } from "./lib/chat_proxy.mjs";
import { e2e } from "./lib/env.mjs";
import { clearPageStorage, clearStoredCredentials, removeConfig, writeConfigForProxy } from "./lib/program_state.mjs";
import { FakeVoicevox } from "./lib/voicevox.mjs";
import { Session } from "./lib/webdriver.mjs";

let engine;
let proxy;
let session;

// Decodes the answer's audio with the page's own Web Audio, as playback would.
const decodeInPage = `(async () => {
  const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
  const context = new OfflineAudioContext(1, 1, 24000);
  const audio = await context.decodeAudioData(bytes.buffer);
  return { duration: audio.duration, channels: audio.numberOfChannels, rate: audio.sampleRate };
})()`;

before(async () => {
  await clearStoredCredentials();
  engine = await FakeVoicevox.start();
  proxy = await FakeChatProxy.start();
  fs.mkdirSync(e2e.dataDir, { recursive: true });
  fs.writeFileSync(
    path.join(e2e.dataDir, "config.json"),
    JSON.stringify({ tts: { engine: "voicevox", base_url: `${engine.baseUrl}/`, voice: "3", rate: 180 } }),
  );
  writeConfigForProxy(proxy.baseUrl);
  session = await Session.start();
  await session.waitForPage();
});

after(async () => {
  if (session) {
    await clearPageStorage(session).catch(() => undefined);
    await session.end();
  }
  await clearStoredCredentials();
  removeConfig();
  await proxy?.stop();
  await engine?.stop();
});

describe("speech through the bridge", () => {
  test("generate_tts_audio answers playable WAVE audio from the engine", async () => {
    const answer = await session.settle("hearthkin.invoke('generate_tts_audio', { text: 'こんにちは', emotion: 'happy' })");
    assert.equal(answer.ok, true, answer.error);
    assert.deepEqual(Object.keys(answer.value), ["audio_base64", "mime_type"]);
    assert.equal(answer.value.mime_type, "audio/wav");
    const wave = Buffer.from(answer.value.audio_base64, "base64");
    assert.equal(wave.subarray(0, 4).toString("latin1"), "RIFF");
    assert.equal(wave.subarray(8, 12).toString("latin1"), "WAVE");
    assert.equal(engine.requests("/audio_query"), 1);
    assert.equal(engine.requests("/synthesis"), 1);

    const decoded = await session.settle(decodeInPage, answer.value.audio_base64);
    assert.equal(decoded.ok, true, decoded.error);
    assert.equal(decoded.value.channels, 1);
    assert.ok(decoded.value.duration > 0.1, `duration ${decoded.value.duration}`);
  });

  test("a bad argument reaches the page as the argument-error text", async () => {
    const answer = await session.settle("hearthkin.invoke('generate_tts_audio', { text: 'x', emotion: 5 })");
    assert.deepEqual(answer, {
      ok: false,
      error: "invalid args `emotion` for command `generate_tts_audio`: invalid type: integer `5`, expected a string",
    });
  });

  test("without the system speech tools speak_text answers program not found", async () => {
    assert.deepEqual(await session.settle("hearthkin.invoke('speak_text', { text: 'やあ' })"), {
      ok: false,
      error: "program not found",
    });
    assert.deepEqual(await session.settle("hearthkin.invoke('stop_speaking')"), { ok: true, value: null });
  });
});

describe("transcription through the bridge", () => {
  const req = { audio_base64: Buffer.from("\x1aE\xdf\xa3 webm").toString("base64"), mime_type: "audio/webm;codecs=opus" };

  test("without credentials nothing is sent", async () => {
    const answer = await session.settle("hearthkin.invoke('transcribe_audio', { req: arguments[0] })", req);
    assert.deepEqual(answer, { ok: false, error: "http status 401: missing proxy credentials" });
    assert.equal(proxy.requests("/v1/audio/transcriptions"), 0);
  });

  test("a registered account gets the transcript", async () => {
    const email = "speech@mail.test";
    assert.equal((await session.settle("hearthkin.invoke('proxy_auth_request', { email: arguments[0] })", email)).ok, true);
    const code = await proxy.codeFor(email);
    const stored = await session.settle(
      "hearthkin.invoke('proxy_auth_verify_and_store', { email: arguments[0], code: arguments[1], password: 'speech-pw' })",
      email,
      code,
    );
    assert.equal(stored.ok, true, stored.error);
    const answer = await session.settle("hearthkin.invoke('transcribe_audio', { req: arguments[0] })", req);
    assert.deepEqual(answer, { ok: true, value: "こんにちは" });
    assert.equal(proxy.requests("/v1/audio/transcriptions"), 1);
  });
});
