// The program against the real chat-proxy service (fake upstream, real SMTP on loopback):
// registration with the mailed code in the account dialog, a typed conversation whose turn
// reaches the upstream under the service's model and key, a transcription, speech from the
// microphone button (the driver's mock microphone) becoming a chat turn, and the daily limit's
// message. The byte-exact cases stay with the fake proxy in the other files.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { bubbles, typeAndSend, waitForStartUp } from "./lib/conversation_page.mjs";
import { clearPageStorage, clearStoredCredentials, removeConfig } from "./lib/program_state.mjs";
import { FakeUpstream, RealProxy, SmtpSink } from "./lib/real_proxy.mjs";
import { FakeVoicevox } from "./lib/voicevox.mjs";
import { Session } from "./lib/webdriver.mjs";
import { delay, waitFor } from "./lib/wait.mjs";
import { writeConversationConfig } from "./lib/conversation_page.mjs";

let upstream;
let mail;
let proxy;
let voicevox;
let session;
let config;
const email = "real@mail.test";
const password = "real service pass";

async function authStatusAfter(selector) {
  await session.run("document.getElementById('auth-status').textContent = ''; return true");
  await session.click(selector);
  return waitFor(`the status after ${selector}`, async () => {
    const status = await session.run("return document.getElementById('auth-status').textContent");
    return status !== "" && !status.endsWith("…") ? status : null;
  });
}

before(async () => {
  await clearStoredCredentials();
  upstream = await FakeUpstream.start();
  mail = await SmtpSink.start();
  proxy = await RealProxy.start({ upstream, mail, dailyLimit: 3 });
  voicevox = await FakeVoicevox.start();
  config = writeConversationConfig({ proxyUrl: proxy.baseUrl, voicevoxUrl: voicevox.baseUrl });
  session = await Session.start();
  await waitForStartUp(session, config);
});

after(async () => {
  if (session) {
    await clearPageStorage(session).catch(() => undefined);
    await session.end();
  }
  await clearStoredCredentials();
  removeConfig();
  await proxy?.stop();
  await mail?.stop();
  await voicevox?.stop();
  await upstream?.stop();
});

describe("the program against the real chat-proxy service", () => {
  test("registers with the code that came by mail", async () => {
    await waitFor("the account dialog", () => session.run("return !document.getElementById('auth-overlay').classList.contains('hidden')"));
    await session.type("#auth-email", email);
    assert.equal(await authStatusAfter("#auth-send-code"), "認証コードを送信しました。メールを確認してください。");
    const code = await mail.codeFor(email);
    await session.type("#auth-code", code);
    await session.type("#auth-password", password);
    const status = await authStatusAfter("#auth-verify");
    assert.match(status, /^登録完了: acc_[0-9a-f]{20}$/);
    assert.equal(await session.run("return document.getElementById('auth-overlay').classList.contains('hidden')"), true);
    // The service logs the account, never the code or the password.
    assert.ok(!proxy.log.includes(code));
    assert.ok(!proxy.log.includes(password));
  });

  test("a typed message reaches the upstream under the service's model and key", async () => {
    await typeAndSend(session, "こんにちは");
    await waitFor("the reply bubble", async () => (await bubbles(session)).includes(`assistant: ${upstream.chatReply}`), { timeoutMs: 20000 });
    const chats = upstream.calls.filter((c) => c.path === "/v1/chat/completions");
    assert.equal(chats.length, 1);
    assert.equal(chats[0].authorization, "Bearer e2e-upstream-key");
    const sent = JSON.parse(chats[0].body.toString("utf8"));
    assert.equal(sent.model, "service-chat-model");
    assert.equal(sent.messages.at(-1).content, "こんにちは");
  });

  test("a recording is transcribed through the service", async () => {
    const answer = await session.settle(
      'hearthkin.invoke("transcribe_audio", { req: { audio_base64: "T2dnUw==", mime_type: "audio/ogg" } })',
    );
    assert.deepEqual(answer, { ok: true, value: upstream.transcript });
    const upload = upstream.calls.find((c) => c.path === "/v1/audio/transcriptions");
    assert.ok(upload.body.includes(Buffer.from("service-whisper")));
    assert.ok(upload.body.includes(Buffer.from("OggS")));
  });

  test("speech from the microphone button is transcribed by the service and becomes a chat turn", async () => {
    const idle = () => session.run("return !document.getElementById('send-btn').disabled && !document.getElementById('mic-btn').disabled");
    await waitFor("the composer", idle);
    upstream.transcript = "マイクから話したのだ";
    const mic = () => session.run("return document.getElementById('mic-btn').textContent");
    await session.click("#mic-btn");
    await waitFor("the recording to start", async () => (await mic()) === "■");
    await delay(1000);
    await session.click("#mic-btn");
    await waitFor("the reply to the transcript", async () => (await bubbles(session)).slice(-2).join("|") === `user: マイクから話したのだ|assistant: ${upstream.chatReply}`, { timeoutMs: 20000 });
    const upload = upstream.calls.filter((c) => c.path === "/v1/audio/transcriptions").at(-1);
    assert.ok(upload.body.includes(Buffer.from('filename="audio.m4a"')));
    assert.ok(upload.body.includes(Buffer.from("service-whisper")));
    const chat = JSON.parse(upstream.calls.filter((c) => c.path === "/v1/chat/completions").at(-1).body.toString("utf8"));
    assert.equal(chat.messages.at(-1).content, "マイクから話したのだ");
  });

  test("the turn past the daily limit shows the page's limit message", async () => {
    const idle = () => session.run("return !document.getElementById('send-btn').disabled");
    const replies = async () => (await bubbles(session)).filter((b) => b === `assistant: ${upstream.chatReply}`).length;
    await waitFor("the composer", idle);
    const before = await replies();
    await typeAndSend(session, "二回目");
    await waitFor("the next reply", async () => (await replies()) === before + 1, { timeoutMs: 20000 });
    await waitFor("the composer", idle);
    await typeAndSend(session, "三回目");
    await waitFor("the limit message", async () => (await bubbles(session)).includes("assistant: エラー: 1日の利用回数上限に達しました。明日また試してください。"), { timeoutMs: 20000 });
  });
});
