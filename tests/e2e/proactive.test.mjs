// Proactive talk in the real window: with a short interval and a daily maximum of one in the
// configuration, the companion speaks up by itself within its first 30-second tick, shows and
// speaks the reply, keeps its counters in local storage, and the daily maximum stops the next.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  bubbles,
  installProbes,
  pageScreenshot,
  probe,
  startSignedIn,
  writeConversationConfig,
} from "./lib/conversation_page.mjs";
import { FakeServices } from "./lib/fake_services.mjs";
import { waitFor } from "./lib/wait.mjs";

const reply = "ゲームは順調？休憩も大事なのだ";
const tick = { timeoutMs: 45000, intervalMs: 200 };

let services;
let session;

// Notes each read of the proactive count, which every tick that finds the talk enabled makes.
async function watchTicks() {
  await session.run(`
    window.__e2eTicks = [];
    const getItem = Storage.prototype.getItem;
    Storage.prototype.getItem = function (key) {
      if (key === "perchling.proactive.count") window.__e2eTicks.push(Date.now());
      return getItem.call(this, key);
    };
    return true;
  `);
}

before(async () => {
  services = await FakeServices.start();
  await services.chatReply(reply);
  await services.waveBytes(44 + 24000 * 2);
  const config = writeConversationConfig(services, {
    status: "gaming",
    proactive: { enabled: true, interval_minutes: 5, daily_max: 1 },
  });
  session = await startSignedIn(services, config);
  await installProbes(session);
  await watchTicks();
});

after(async () => {
  await session?.end();
  await services?.stop();
});

describe("proactive talk", () => {
  test("happens without user input, shows its reply before fetching speech, and speaks it", async () => {
    await waitFor("a proactive reply", async () => (await bubbles(session)).includes(`assistant: ${reply}`), tick);
    const log = await services.requests();
    const chat = log.proxy.find((r) => r.path === "/v1/chat/completions");
    assert.equal(
      chat.body.messages.at(-1).content,
      "今のユーザー状態は「ゲーム中」。短い雑談か質問を1つ、優しく話しかけて。",
    );
    assert.deepEqual(await bubbles(session), [`assistant: ${reply}`], "no user bubble: the instruction is never shown");

    await waitFor("the talk to be spoken", async () => (await probe(session)).starts.length === 1);
    const { events } = await probe(session);
    const shown = events.find((e) => e.kind === "add" && e.text === reply);
    const audioQuery = (await services.requests()).voicevox.find((r) => r.path === "/audio_query");
    assert.ok(shown.t <= audioQuery.timing.received_ms, "the reply is on show before its speech is asked for");
    await pageScreenshot(session, "proactive-talk");
    await waitFor("the mouth to move", async () => (await probe(session)).mouth.some((m) => m.level > 0));

    await waitFor("the talk to be counted", async () =>
      session.run("return localStorage.getItem('perchling.proactive.count') === '1'"),
    );
    const stored = await session.run(
      "return ['perchling.proactive.date', 'perchling.proactive.lastAt', 'perchling.daily.count'].map((k) => localStorage.getItem(k))",
    );
    assert.equal(stored[0], new Date().toISOString().slice(0, 10));
    assert.ok(Math.abs(Number(stored[1]) - Date.now()) < 60000, `lastAt ${stored[1]}`);
    assert.equal(stored[2], "1");
  });

  test("the daily maximum stops the next talk, whatever the interval says", async () => {
    // With the last time long ago, only the daily maximum of one holds the talk back.
    await session.run("localStorage.setItem('perchling.proactive.lastAt', '0'); window.__e2eTicks = []; return true");
    await services.clear();
    await waitFor("the next tick", async () => (await session.run("return window.__e2eTicks.length")) > 0, tick);
    // A talk would have shown its typing bubble at once.
    assert.deepEqual(await bubbles(session), [`assistant: ${reply}`]);
    assert.equal((await services.requests()).proxy.length, 0);
    assert.equal(await session.run("return localStorage.getItem('perchling.proactive.count')"), "1");
  });
});
