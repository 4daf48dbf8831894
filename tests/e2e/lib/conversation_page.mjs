// The program started against the fake services with a signed-in account, and probes that
// watch a conversation from inside the page: the chat log's changes, the audio contexts and
// sources the page makes, and the viewer's mouth, each with the wall-clock time it happened.

import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";

import { e2e } from "./env.mjs";
import { Session } from "./webdriver.mjs";
import { waitFor } from "./wait.mjs";
import { screenshot } from "./x11.mjs";

const run = promisify(execFile);

export const account = { id: "acc_e2e_talk", password: "talk-pass-1" };

export function writeConversationConfig(services, { proactive, status = "gaming" } = {}) {
  fs.mkdirSync(e2e.dataDir, { recursive: true });
  const config = {
    provider: "open_ai",
    openai: {
      api_key: "",
      chat_model: "gpt-4.1-mini",
      transcription_model: "gpt-4o-mini-transcribe",
      base_url: services.proxyUrl,
    },
    grok: { api_key: "", chat_model: "grok-2-latest", base_url: services.proxyUrl },
    persona: { preset: "zundamon", custom_text: "" },
    status,
    // An interval the markup does not start with, so the page shows when its controls are set.
    proactive: proactive ?? { enabled: false, interval_minutes: 65, daily_max: 100 },
    gaze_follow_cursor: false,
    tts: { engine: "voicevox", base_url: services.voicevoxUrl, voice: "3", rate: 180 },
    memory: { enabled: true, max_recent_turns: 12 },
  };
  fs.writeFileSync(path.join(e2e.dataDir, "config.json"), JSON.stringify(config, null, 2));
  return config;
}

// Waits until start-up has wired everything: the settings controls are filled in the same
// step as the composer is wired.
export async function waitForStartUp(session, config) {
  await session.waitForPage();
  await waitFor(
    "the page's start-up to finish",
    async () =>
      (await session.run("return document.getElementById('proactive-interval').value")) ===
      String(config.proactive.interval_minutes),
    { timeoutMs: 20000 },
  );
}

// Starts the program, stores the account through the program itself and reloads, so the page
// starts up signed in; local storage starts empty.
export async function startSignedIn(services, config) {
  await services.account(account.id, account.password);
  const session = await Session.start();
  await session.waitForPage();
  const stored = await session.settle(
    `hearthkin.invoke("proxy_set_credentials", { accountId: ${JSON.stringify(account.id)}, password: ${JSON.stringify(account.password)} })`,
  );
  if (!stored.ok) {
    throw new Error(`proxy_set_credentials failed: ${stored.error}`);
  }
  await session.run("localStorage.clear(); return true");
  await session.call("POST", "/refresh", {});
  await waitForStartUp(session, config);
  await waitFor("the account dialog to stay closed", async () =>
    session.run("return document.getElementById('auth-overlay').classList.contains('hidden')"),
  );
  return session;
}

export async function installProbes(session) {
  await session.run(`
    if (window.__e2e) { return true; }
    const probe = { events: [], contexts: [], starts: [], mouth: [] };
    window.__e2e = probe;
    const describe = (node) => ({ role: node.classList.contains("user") ? "user" : "assistant", text: node.textContent });
    // A bubble's times are taken as it is put into the log and taken out: the observer runs
    // only later, by when a command the page sent right after may have reached a fake service.
    const chatLog = document.getElementById("chat-log");
    const appendToLog = chatLog.appendChild.bind(chatLog);
    chatLog.appendChild = (node) => {
      node.__e2eAddedAt = Date.now();
      return appendToLog(node);
    };
    const removeElement = Element.prototype.remove;
    Element.prototype.remove = function () {
      this.__e2eRemovedAt = Date.now();
      return removeElement.call(this);
    };
    new MutationObserver((records) => {
      const t = Date.now();
      for (const record of records) {
        for (const node of record.removedNodes) {
          if (node.classList && node.classList.contains("msg")) probe.events.push({ t: node.__e2eRemovedAt ?? t, kind: "remove", ...describe(node) });
        }
        for (const node of record.addedNodes) {
          if (node.classList && node.classList.contains("msg")) probe.events.push({ t: node.__e2eAddedAt ?? t, kind: "add", ...describe(node) });
        }
      }
    }).observe(document.getElementById("chat-log"), { childList: true });
    const PageAudioContext = window.AudioContext;
    window.AudioContext = class extends PageAudioContext {
      constructor(...args) {
        super(...args);
        probe.contexts.push(this);
      }
    };
    const start = AudioBufferSourceNode.prototype.start;
    AudioBufferSourceNode.prototype.start = function (...args) {
      probe.starts.push({ t: Date.now(), p: performance.now(), duration: this.buffer ? this.buffer.duration : null });
      return start.apply(this, args);
    };
    const sample = () => {
      const viewer = window.hearthkinViewer;
      if (viewer) probe.mouth.push({ t: Date.now(), level: viewer.snapshot().mouthLevel });
      requestAnimationFrame(sample);
    };
    requestAnimationFrame(sample);
    return true;
  `);
}

export function bubbles(session) {
  return session.run(
    "return Array.from(document.querySelectorAll('#chat-log > .msg')).map((n) => (n.classList.contains('user') ? 'user: ' : 'assistant: ') + n.textContent)",
  );
}

export function probe(session) {
  return session.run(
    "const p = window.__e2e; return { events: p.events, starts: p.starts, mouth: p.mouth, contexts: p.contexts.map((c) => ({ state: c.state, time: c.currentTime })) }",
  );
}

export async function typeAndSend(session, text) {
  await session.run("document.getElementById('text-input').value = arguments[0]; return true", text);
  await session.click("#send-btn");
}

export async function dailyCount(session) {
  return session.run("return localStorage.getItem('perchling.daily.count')");
}

// The messages of the newest session, oldest first.
export async function storedMessages() {
  const database = path.join(e2e.dataDir, "hearthkin.sqlite");
  const { stdout } = await run("sqlite3", [
    "-json",
    database,
    "SELECT role, content FROM messages WHERE session_id = (SELECT id FROM sessions ORDER BY started_at DESC, rowid DESC LIMIT 1) ORDER BY rowid",
  ]);
  return stdout.trim() === "" ? [] : JSON.parse(stdout);
}

// A screenshot once the page has drawn its latest change.
export async function pageScreenshot(session, name) {
  await session.settle("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50))))");
  return screenshot(name);
}
