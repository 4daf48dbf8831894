// The window's texts as the user sees them: every character of the idle window, of a
// conversation, and of the settings and account dialogs draws ink on screen, none is cut off at
// a side and none lies over another. A machine without a Japanese font fails here.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { bubbles, startSignedIn, typeAndSend, writeConversationConfig } from "./lib/conversation_page.mjs";
import { FakeServices } from "./lib/fake_services.mjs";
import { checkScrolledTexts, checkTexts } from "./lib/text_ink.mjs";
import { waitFor } from "./lib/wait.mjs";

let services;
let session;

before(async () => {
  services = await FakeServices.start();
  const config = writeConversationConfig(services);
  session = await startSignedIn(services, config);
});

after(async () => {
  await session?.end();
  await services?.stop();
});

function report(result, what) {
  assert.ok(result.checked.length > 0, `no text found in ${what}`);
  assert.deepEqual(result.faults, [], `${what}:\n${result.faults.join("\n")}`);
}

function isOpen(id) {
  return session.run("return !document.getElementById(arguments[0]).classList.contains('hidden')", id);
}

async function closeDialog(id, closeButton) {
  await session.click(closeButton);
  await waitFor(`${id} to close`, async () => !(await isOpen(id)));
}

describe("every text of the window is drawn and fits", () => {
  // The check itself, on texts of our own: one without ink, one cut by its box, two on top of
  // each other.
  test("a text drawn without ink, one cut off and two overlapping are each caught", async () => {
    await session.run(`
      const add = (id, text, css) => {
        const el = document.createElement("div");
        el.id = id;
        el.textContent = text;
        el.style.cssText = "position:absolute;z-index:60;font-size:14px;white-space:nowrap;" + css;
        document.querySelector("main.app").append(el);
      };
      add("e2e-inkless", "見えない", "left:20px;top:80px;color:transparent");
      add("e2e-cut", "はみ出す文字", "left:20px;top:120px;width:30px;overflow:hidden");
      add("e2e-over-a", "重なり", "left:20px;top:160px");
      add("e2e-over-b", "重なり", "left:24px;top:162px");
      return true;`);
    try {
      const { faults } = await checkTexts(session, "ink-self-check", "main.app");
      const about = (id) => faults.filter((f) => f.includes(`#${id}`));
      assert.deepEqual(about("e2e-inkless"), ['div#e2e-inkless: nothing drawn for "見えない"']);
      assert.ok(about("e2e-cut").some((f) => / is cut off by div#e2e-cut$/.test(f)), faults.join("\n"));
      assert.ok(about("e2e-over-a").some((f) => f.includes("overlaps div#e2e-over-b")), faults.join("\n"));
      assert.deepEqual(faults.filter((f) => !f.includes("#e2e-")), []);
    } finally {
      await session.run("for (const el of document.querySelectorAll('[id^=e2e-]')) el.remove(); return true");
    }
  });

  test("the idle window: the empty-log hint, the composer's buttons and placeholder", async () => {
    const result = await checkTexts(session, "ink-idle-window", "main.app");
    report(result, "the idle window");
    for (const expected of ["送", "信", "話", "…", "🎙"]) {
      assert.ok(result.checked.some((c) => c.endsWith(`: ${expected}`)), `"${expected}" was checked`);
    }
  });

  test("a conversation: the user's and the companion's bubbles", async () => {
    await services.chatReply("やった！今日はとっても楽しいのだ。また一緒にお話ししようね。");
    await typeAndSend(session, "こんにちは、今日はいい天気だね");
    await waitFor("the reply bubble", async () =>
      (await bubbles(session)).some((b) => b.startsWith("assistant: やった")),
    { timeoutMs: 20000 });
    const result = await checkTexts(session, "ink-conversation", "main.app");
    report(result, "the conversation");
    assert.ok(result.checked.some((c) => c.startsWith("div.msg.user: ")), "the user's bubble was checked");
    assert.ok(result.checked.some((c) => c.startsWith("div.msg.assistant: ")), "the reply was checked");
  });

  test("the settings dialog, from its top to its end", async () => {
    await session.click("#settings-btn");
    await waitFor("the settings dialog", () => isOpen("settings-overlay"));
    try {
      const result = await checkScrolledTexts(session, "ink-settings", "#settings-overlay", "#settings-overlay .overlay-card");
      report(result, "the settings dialog");
      for (const expected of ["設", "閉", "終"]) {
        assert.ok(result.checked.some((c) => c.endsWith(`: ${expected}`)), `"${expected}" was checked`);
      }
    } finally {
      await closeDialog("settings-overlay", "#settings-close");
    }
  });

  test("the account dialog, from its top to its end", async () => {
    await session.click("#account-btn");
    await waitFor("the account dialog", () => isOpen("auth-overlay"));
    try {
      const result = await checkScrolledTexts(session, "ink-account", "#auth-overlay", "#auth-overlay .overlay-card");
      report(result, "the account dialog");
      for (const expected of ["メ", "認", "ロ", "忘"]) {
        assert.ok(result.checked.some((c) => c.endsWith(`: ${expected}`)), `"${expected}" was checked`);
      }
    } finally {
      await closeDialog("auth-overlay", "#auth-close");
    }
  });
});
