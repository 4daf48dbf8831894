// The settings dialog in the real window: the settings that the program keeps land in
// config.json, the page's own preferences in local storage, and both are applied again after a
// restart. Also the screenshots of the idle window and of the open dialog.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { FakeChatProxy } from "./lib/chat_proxy.mjs";
import {
  clearPageStorage,
  clearStoredCredentials,
  readConfig,
  removeConfig,
  writeConfigForProxy,
} from "./lib/program_state.mjs";
import { Session } from "./lib/webdriver.mjs";
import { delay, waitFor } from "./lib/wait.mjs";
import { screenshotShowing } from "./lib/page_screenshot.mjs";
import { programWindow, wmState } from "./lib/x11.mjs";

const control = "\uE009";
const release = "\uE000";
const escape = "\uE00C";

let proxy;
let session;

async function startProgram() {
  await session?.end();
  session = await Session.start();
  await session.waitForPage();
  // The voice list is filled once the configuration is loaded and the credential gate has run.
  await waitFor("the page's start-up", () =>
    session.run("return document.getElementById('voice-select').options.length > 0"),
  );
}

function stored(key) {
  return session.run("return localStorage.getItem(arguments[0])", key);
}

function settingsOpen() {
  return session.run("return !document.getElementById('settings-overlay').classList.contains('hidden')");
}

// A slider moved by the user: its value changes and it reports an input event.
function moveSlider(selector, value) {
  return session.run(
    `const slider = document.querySelector(arguments[0]);
     slider.value = String(arguments[1]);
     slider.dispatchEvent(new Event("input", { bubbles: true }));`,
    selector,
    value,
  );
}

async function keys(selector, text) {
  await session.call("POST", `/element/${await session.element(selector)}/value`, { text });
}

// Types a text into an empty field as the user would. On a busy machine the driver now and
// then gives up on a long send of keys; the field is then emptied and typed again once.
async function typeText(selector, text) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      await session.type(selector, text);
      return;
    } catch (error) {
      if (attempt === 2) {
        throw error;
      }
      await delay(1000);
    }
  }
}

before(async () => {
  await clearStoredCredentials();
  proxy = await FakeChatProxy.start();
  writeConfigForProxy(proxy.baseUrl);
  // An account, so that the start-up gate leaves the chat open and the dialog closed.
  await startProgram();
  const email = "settings@mail.test";
  assert.equal((await session.settle("hearthkin.invoke('proxy_auth_request', { email: arguments[0] })", email)).ok, true);
  const code = await proxy.codeFor(email);
  const made = await session.settle(
    "hearthkin.invoke('proxy_auth_verify_and_store', { email: arguments[0], code: arguments[1], password: 'settings-pw' })",
    email,
    code,
  );
  assert.equal(made.ok, true, made.error);
  await clearPageStorage(session);
  await startProgram();
});

after(async () => {
  if (session) {
    await clearPageStorage(session).catch(() => undefined);
    await session.end();
  }
  await clearStoredCredentials();
  removeConfig();
  await proxy?.stop();
});

describe("the idle window and the settings dialog", () => {
  test("the idle window shows only the avatar, the icon row and the composer", async () => {
    const view = await session.run(`return {
      account: document.getElementById("auth-overlay").classList.contains("hidden"),
      settings: document.getElementById("settings-overlay").classList.contains("hidden"),
      hint: document.querySelector("#chat-log > .log-empty").textContent,
    }`);
    assert.deepEqual(view, { account: true, settings: true, hint: "話しかけてね…" });
    await screenshotShowing(session, "idle-window", { backdropAt: true });
  });

  test("the gear opens the dialog; Escape closes it and Ctrl+comma opens it from the input", async () => {
    await session.click("#settings-btn");
    assert.equal(await settingsOpen(), true);
    await screenshotShowing(session, "settings-dialog", { backdropAt: false });
    await keys("#personality-select", escape);
    await waitFor("the dialog to close", async () => !(await settingsOpen()));
    await keys("#text-input", `${control},${release}`);
    await waitFor("the dialog to open", settingsOpen);
  });

  test("persona, status, gaze and voice are saved to config.json", async () => {
    await session.click('#personality-select option[value="custom"]');
    await waitFor("the custom text block", () =>
      session.run("return !document.getElementById('personality-custom-wrap').classList.contains('hidden')"),
    );
    await typeText("#personality-custom", "やさしく話して");
    await session.click('#status-select option[value="gaming"]');
    await session.click("#gaze-follow");
    await session.click('#voice-select option[value="8"]');
    assert.equal(await session.run("return document.getElementById('voice-sample').textContent"), "例: かすかべつむぎです");

    const saved = await waitFor("config.json to hold the changes", () => {
      const cfg = readConfig();
      return cfg.tts.voice === "8" && cfg.gaze_follow_cursor === true ? cfg : null;
    });
    assert.deepEqual(saved.persona, { preset: "custom", custom_text: "やさしく話して" });
    assert.equal(saved.status, "gaming");
    assert.equal(saved.provider, "open_ai");
    assert.equal(saved.openai.base_url, proxy.baseUrl);
  });

  test("volume, opacity, input-only and always on top are kept in local storage", async () => {
    await moveSlider("#volume-slider", 35);
    await moveSlider("#opacity-slider", 70);
    await session.click("#input-only-toggle-btn");
    await session.click("#always-on-top-btn");
    assert.deepEqual(
      await Promise.all(
        ["perchling.audio.volume", "perchling.window.opacity", "perchling.ui.inputOnly", "perchling.window.alwaysOnTop"].map(stored),
      ),
      ["0.35", "0.7", "1", "1"],
    );
    const windowId = await programWindow();
    await waitFor("_NET_WM_STATE_ABOVE", async () => (await wmState(windowId)).includes("_NET_WM_STATE_ABOVE"));
  });

  test("everything is applied again after a restart", async () => {
    await startProgram();
    const view = await session.run(`
      const app = document.querySelector(".app");
      const text = (id) => document.getElementById(id).textContent;
      const value = (id) => document.getElementById(id).value;
      return {
        volume: value("volume-slider"),
        opacity: value("opacity-slider"),
        opacityVariable: app.style.getPropertyValue("--window-opacity"),
        inputOnly: app.classList.contains("input-only"),
        logShown: getComputedStyle(document.getElementById("chat-log")).display !== "none",
        inputOnlyButton: text("input-only-toggle-btn"),
        alwaysOnTopButton: text("always-on-top-btn"),
        preset: value("personality-select"),
        customText: value("personality-custom"),
        status: value("status-select"),
        gaze: document.getElementById("gaze-follow").checked,
        voice: value("voice-select"),
        sample: text("voice-sample"),
      };`);
    assert.deepEqual(view, {
      volume: "35",
      opacity: "70",
      opacityVariable: "0.7",
      inputOnly: true,
      logShown: false,
      inputOnlyButton: "入力UIのみ: ON",
      alwaysOnTopButton: "常に前面: ON",
      preset: "custom",
      customText: "やさしく話して",
      status: "gaming",
      gaze: true,
      voice: "8",
      sample: "例: かすかべつむぎです",
    });
    const windowId = await programWindow();
    await waitFor("_NET_WM_STATE_ABOVE after the restart", async () =>
      (await wmState(windowId)).includes("_NET_WM_STATE_ABOVE"),
    );
  });
});
