// Voice input from a real capture source: the program runs without WebKit's mock devices and
// records from PulseAudio; the recording goes to the fake chat proxy as an MP4 file and the
// transcript comes back as a chat turn.
//
// The harness's driver gives the program mock capture devices, so this file starts a driver of
// its own with HEARTHKIN_REAL_CAPTURE=1 and points the WebDriver client at it.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import { after, before, describe, test } from "node:test";

import { AudioServer, microphoneName } from "./lib/audio_server.mjs";
import { programLogPath } from "./lib/program_log.mjs";
import { delay, waitFor } from "./lib/wait.mjs";

let audio;
let driver;
let services;
let session;
let page;

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function startRealCaptureDriver() {
  const port = await freePort();
  // The program's standard error goes where the harness looks for GLib critical warnings.
  const log = fs.openSync(programLogPath, "a");
  const child = spawn("WebKitWebDriver", [`--port=${port}`, "--host=local"], {
    env: { ...process.env, HEARTHKIN_AUTOMATION: "1", HEARTHKIN_REAL_CAPTURE: "1" },
    stdio: ["ignore", "ignore", log],
    detached: true,
  });
  fs.closeSync(log);
  const url = `http://127.0.0.1:${port}`;
  await waitFor("the real-capture WebKitWebDriver", async () => {
    if (child.exitCode !== null) {
      throw new Error("WebKitWebDriver exited");
    }
    return (await (await fetch(`${url}/status`)).json()).value?.ready === true;
  }, { timeoutMs: 15000 });
  return { child, url };
}

async function stopProcessGroup(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) {
    return;
  }
  const exited = new Promise((resolve) => child.once("exit", resolve));
  process.kill(-child.pid, "SIGTERM");
  await exited;
}

before(async () => {
  audio = await AudioServer.start();
  driver = await startRealCaptureDriver();
  // The WebDriver client reads its address when first imported.
  process.env.HK_E2E_DRIVER_URL = driver.url;
  page = await import("./lib/conversation_page.mjs");
  const { FakeServices } = await import("./lib/fake_services.mjs");
  services = await FakeServices.start();
  const config = page.writeConversationConfig(services);
  session = await page.startSignedIn(services, config);
  await page.installProbes(session);
});

after(async () => {
  await session?.end();
  await stopProcessGroup(driver?.child);
  await services?.stop();
  await audio?.stop();
});

async function micLabel() {
  return session.run("return document.getElementById('mic-btn').textContent");
}

// RMS of the recording as the web view itself decodes it.
async function decodedLevel(base64) {
  const answer = await session.settle(
    `(async () => {
      const bytes = Uint8Array.from(atob(${JSON.stringify(base64)}), (c) => c.charCodeAt(0));
      const context = new OfflineAudioContext(1, 48000, 48000);
      const audio = await context.decodeAudioData(bytes.buffer);
      const samples = audio.getChannelData(0);
      let sum = 0;
      for (const x of samples) sum += x * x;
      return { seconds: audio.duration, rms: Math.sqrt(sum / samples.length) };
    })()`,
  );
  assert.equal(answer.ok, true, answer.error);
  return answer.value;
}

describe("voice input", () => {
  test("the microphone is the audio server's capture source, not a mock device", async () => {
    const answer = await session.settle(
      "navigator.mediaDevices.getUserMedia({ audio: true }).then((s) => { const label = s.getAudioTracks()[0].label; s.getTracks().forEach((t) => t.stop()); return label; })",
    );
    assert.deepEqual(answer, { ok: true, value: microphoneName });
  });

  test("a recording from it is sent as audio.m4a in audio/mp4 and its transcript becomes a chat turn", async () => {
    await services.clear();
    await services.transcript("明日の天気はどうかな");
    await services.chatReply("晴れるといいのだ");
    audio.playTone(440, 0.3);
    try {
      await session.click("#mic-btn");
      await waitFor("the recording to start", async () => (await micLabel()) === "■");
      // Something worth hearing: two seconds of tone.
      await delay(2000);
      await session.click("#mic-btn");
      assert.equal(await micLabel(), "🎙");
    } finally {
      audio.stopTone();
    }

    await waitFor("the reply to the transcript", async () =>
      (await page.bubbles(session)).at(-1) === "assistant: 晴れるといいのだ", { timeoutMs: 20000 },
    );
    assert.deepEqual((await page.bubbles(session)).slice(-2), ["user: 明日の天気はどうかな", "assistant: 晴れるといいのだ"]);

    const log = await services.requests();
    const upload = log.proxy.find((r) => r.path === "/v1/audio/transcriptions");
    assert.ok(upload, "a transcription request");
    assert.deepEqual(
      upload.parts.map((p) => p.name),
      ["model", "file", "response_format"],
    );
    const file = upload.parts[1];
    assert.equal(file.file_name, "audio.m4a");
    assert.equal(file.content_type, "audio/mp4");
    assert.ok(file.size > 2000, `a recording of ${file.size} bytes`);
    assert.equal(Buffer.from(file.base64, "base64").subarray(4, 8).toString("latin1"), "ftyp", "an MP4 file");
    assert.equal(upload.parts[2].data, "text");

    const heard = await decodedLevel(file.base64);
    // Two seconds were held; the recorder's start and stop may each cost a moment under load,
    // but most of what was said must be there.
    assert.ok(heard.seconds > 1, `${heard.seconds} s recorded of the 2 s held`);
    assert.ok(heard.rms > 0.05, `the tone is in the recording (rms ${heard.rms})`);

    const chat = log.proxy.find((r) => r.path === "/v1/chat/completions");
    assert.equal(chat.body.messages.at(-1).content, "明日の天気はどうかな");
    await waitFor("the state to return to idle", async () =>
      session.run("return !document.getElementById('send-btn').disabled"),
    );
  });

  test("an empty transcript shows the could-not-hear message and sends nothing", async () => {
    await waitFor("the microphone button to be usable", async () =>
      session.run("return !document.getElementById('mic-btn').disabled"),
    );
    await services.clear();
    await services.transcript("");
    audio.playTone(330, 0.2);
    try {
      await session.click("#mic-btn");
      await waitFor("the recording to start", async () => (await micLabel()) === "■");
      await delay(500);
      await session.click("#mic-btn");
    } finally {
      audio.stopTone();
    }
    await waitFor("the could-not-hear message", async () =>
      (await page.bubbles(session)).at(-1) === "assistant: （聞き取れなかったみたい…もう一回お願い）",
    );
    const log = await services.requests();
    assert.equal(log.proxy.filter((r) => r.path === "/v1/chat/completions").length, 0);
  });
});
