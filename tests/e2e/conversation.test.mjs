// A typed conversation in the real window against the fake chat proxy and VOICEVOX engine:
// the bubbles in their order, the reply shown with its voice, the mouth moving while it plays,
// what the database keeps, and the failures that show the page's own messages.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  bubbles,
  dailyCount,
  installProbes,
  pageScreenshot,
  probe,
  startSignedIn,
  storedMessages,
  typeAndSend,
  writeConversationConfig,
} from "./lib/conversation_page.mjs";
import { FakeServices } from "./lib/fake_services.mjs";
import { waitFor } from "./lib/wait.mjs";

const typing = "assistant: 入力中...";
// Two seconds of tone at the fake engine's 24 kHz, 16-bit mono.
const twoSecondsOfWave = 44 + 2 * 24000 * 2;

let services;
let session;

before(async () => {
  services = await FakeServices.start();
  const config = writeConversationConfig(services);
  session = await startSignedIn(services, config);
  await installProbes(session);
});

after(async () => {
  await session?.end();
  await services?.stop();
});

async function idle() {
  await waitFor("the send to end", async () =>
    session.run("return !document.getElementById('send-btn').disabled && !document.querySelector('#chat-log > .msg.assistant:last-child')?.textContent.startsWith('入力中')"),
  );
}

async function bubbleCount() {
  return (await bubbles(session)).length;
}

describe("a typed message", () => {
  test("shows the user and typing bubbles, then the reply only once its audio has arrived, and speaks it", async () => {
    await services.clear();
    await services.chatReply("やった！今日は楽しいのだ。");
    await services.waveBytes(twoSecondsOfWave);
    await services.hold("voicevox", "/synthesis", 1500);
    try {
      await typeAndSend(session, "  こんにちは  ");

      // The speech is being made: the reply must not be on show yet.
      await waitFor("the synthesis request to be held", async () =>
        (await services.requests()).voicevox_arrivals.some((r) => r.path === "/synthesis" && r.answered_ms === 0),
      );
      assert.deepEqual(await bubbles(session), ["user: こんにちは", typing]);
      assert.equal(await session.run("return document.getElementById('text-input').value"), "");
      assert.equal(await session.run("return document.getElementById('send-btn').disabled"), true);
      await pageScreenshot(session, "conversation-awaiting-speech");

      await waitFor("the reply bubble", async () => (await bubbles(session)).includes("assistant: やった！今日は楽しいのだ。"), {
        timeoutMs: 15000,
      });
    } finally {
      await services.hold("voicevox", "/synthesis", 0);
    }
    assert.deepEqual(await bubbles(session), ["user: こんにちは", "assistant: やった！今日は楽しいのだ。"]);

    const log = await services.requests();
    const synthesis = log.voicevox.find((r) => r.path === "/synthesis");
    const chat = log.proxy.find((r) => r.path === "/v1/chat/completions");
    const { events } = await probe(session);
    const added = (text) => events.find((e) => e.kind === "add" && e.text === text);
    const user = added("こんにちは");
    const reply = added("やった！今日は楽しいのだ。");
    assert.ok(user.t <= chat.timing.received_ms, "the user bubble comes before the chat request");
    assert.ok(added("入力中...").t <= chat.timing.received_ms, "so does the typing bubble");
    assert.ok(reply.t >= synthesis.timing.answered_ms, "the reply comes after the speech was answered");
    const typingGone = events.find((e) => e.kind === "remove" && e.text === "入力中...");
    assert.ok(Math.abs(typingGone.t - reply.t) <= 1, "the typing bubble goes as the reply comes");

    await pageScreenshot(session, "conversation-speaking");
    await waitFor("the mouth to open while the reply plays", async () =>
      (await probe(session)).mouth.some((m) => m.t >= reply.t && m.level > 0),
    );
    const playing = await probe(session);
    assert.equal(playing.contexts.length, 1);
    assert.equal(playing.contexts[0].state, "running");
    assert.equal(playing.starts.length, 1);
    assert.ok(Math.abs(playing.starts[0].duration - 2) < 0.01, `a two-second reply, got ${playing.starts[0].duration}`);

    await idle();
    await waitFor("the mouth to close after the playback", async () => {
      const { mouth, starts } = await probe(session);
      const end = starts[0].t + 2000;
      const last = mouth.at(-1);
      return last && last.t > end && last.level === 0;
    }, { timeoutMs: 10000 });
    const ended = await probe(session);
    assert.ok(ended.contexts[0].time >= 1.9, `the context played the reply, at ${ended.contexts[0].time} s`);

    // The guessed emotion went to the engine: "happy" raises the speed by 0.1.
    const base = log.default_audio_query;
    assert.ok(Math.abs(synthesis.body.speedScale - (base.speedScale + 0.1)) < 1e-9, `speedScale ${synthesis.body.speedScale}`);
    assert.ok(Math.abs(synthesis.body.intonationScale - (base.intonationScale + 0.2)) < 1e-9);
    const query = log.voicevox.find((r) => r.path === "/audio_query");
    assert.match(query.query, /speaker=3/);
    assert.equal(chat.body.messages.at(-1).content, "こんにちは");

    const stored = await storedMessages();
    assert.deepEqual(stored.slice(-2), [
      { role: "user", content: "こんにちは" },
      { role: "assistant", content: "やった！今日は楽しいのだ。" },
    ]);
    assert.equal(await dailyCount(session), "1");
    await services.waveBytes(44 + 9600);
  });

  test("a second reply plays in the same audio context, tuned by its own emotion", async () => {
    await services.chatReply("うーん、どうしようかな");
    await services.clear();
    await typeAndSend(session, "何して遊ぶ？");
    await waitFor("the reply", async () => (await bubbles(session)).at(-1) === "assistant: うーん、どうしようかな");
    await idle();
    const { contexts, starts } = await probe(session);
    assert.equal(contexts.length, 1, "one AudioContext for the page's life");
    assert.equal(starts.length, 2);
    const synthesis = (await services.requests()).voicevox.find((r) => r.path === "/synthesis");
    const base = (await services.requests()).default_audio_query;
    // "confused" slows the speech by 0.05.
    assert.ok(Math.abs(synthesis.body.speedScale - (base.speedScale - 0.05)) < 1e-9);
  });
});

describe("failures", () => {
  test("a 401 shows the sign-in message and runs the gate, which opens the account dialog", async () => {
    const before = await bubbleCount();
    await services.proxyReply("/v1/chat/completions", 401, '{"error":"Unauthorized"}');
    await services.proxyReply("/auth/validate", 401, '{"error":"Unauthorized"}');
    try {
      await typeAndSend(session, "聞こえる？");
      await waitFor("the sign-in message", async () =>
        (await bubbles(session)).at(-1) === "assistant: エラー: 認証が必要です。アカウント設定を確認してください。",
      );
      await idle();
      assert.deepEqual((await bubbles(session)).slice(before), [
        "user: 聞こえる？",
        "assistant: エラー: 認証が必要です。アカウント設定を確認してください。",
      ]);
      assert.equal(await session.run("return document.getElementById('auth-overlay').classList.contains('hidden')"), false);
      assert.equal(await session.run("return document.getElementById('auth-status').textContent"), "ログイン情報が無効です。ログイン/切り替えしてください。");
      // The send ends with the buttons usable again.
      assert.deepEqual(await session.run("return [document.getElementById('send-btn').disabled, document.getElementById('mic-btn').disabled]"), [false, false]);
      await pageScreenshot(session, "conversation-after-401");
    } finally {
      await services.proxyReply("/v1/chat/completions");
      await services.proxyReply("/auth/validate");
      await session.click("#auth-close");
    }
  });

  test("a 429 shows the daily-limit message, and the send was counted", async () => {
    const counted = Number(await dailyCount(session));
    await services.dailyLimit(0);
    try {
      await typeAndSend(session, "もう一回");
      await waitFor("the usage-limit message", async () =>
        (await bubbles(session)).at(-1) === "assistant: エラー: 1日の利用回数上限に達しました。明日また試してください。",
      );
      await idle();
      assert.equal(Number(await dailyCount(session)), counted + 1);
    } finally {
      await services.dailyLimit(null);
    }
  });

  test("an engine that cannot be reached shows its error and no reply", async () => {
    await services.chatReply("聞こえないかも");
    await services.clear();
    const saved = await session.settle("hearthkin.invoke('get_config').then((c) => { c.tts.base_url = 'http://127.0.0.1:9'; return hearthkin.invoke('save_config', { cfg: c }); })");
    assert.equal(saved.ok, true, saved.error);
    try {
      await typeAndSend(session, "歌って");
      await waitFor("the speech error", async () => (await bubbles(session)).at(-1).startsWith("assistant: エラー: "));
      await idle();
      const shown = await bubbles(session);
      assert.equal(shown.at(-2), "user: 歌って");
      assert.match(shown.at(-1), /^assistant: エラー: .*127\.0\.0\.1:9/);
      assert.ok(!shown.includes("assistant: 聞こえないかも"));
    } finally {
      await session.settle(`hearthkin.invoke('get_config').then((c) => { c.tts.base_url = ${JSON.stringify(services.voicevoxUrl)}; return hearthkin.invoke('save_config', { cfg: c }); })`);
    }
  });

  test("after 100 sends in a UTC day the 101st is refused in the page, without a request", async () => {
    await services.chatReply("はいなのだ");
    // Counted by the page itself up to the 99th; the 100th is a real send.
    await session.run("localStorage.setItem('perchling.daily.date', new Date().toISOString().slice(0, 10)); localStorage.setItem('perchling.daily.count', '99'); return true");
    await typeAndSend(session, "百回目");
    await waitFor("the 100th reply", async () => (await bubbles(session)).at(-1) === "assistant: はいなのだ");
    await idle();
    assert.equal(await dailyCount(session), "100");

    await services.clear();
    await typeAndSend(session, "百一回目");
    await waitFor("the tired message", async () =>
      (await bubbles(session)).at(-1) === "assistant: 今日は疲れて喋れないのだ。明日また話しかけてほしいのだ。",
    );
    assert.equal(await session.run("return document.getElementById('text-input').value"), "百一回目");
    assert.equal(await dailyCount(session), "100");
    const log = await services.requests();
    assert.deepEqual([log.proxy.length, log.voicevox.length], [0, 0]);
    await session.run("localStorage.removeItem('perchling.daily.count'); document.getElementById('text-input').value = ''; return true");
  });
});
