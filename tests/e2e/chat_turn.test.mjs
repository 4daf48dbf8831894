// A chat turn through the page's bridge in the real window, with each provider: the chat
// proxy (a fake service process, the account registered and stored through the program) and
// Grok (a fake endpoint in this test); the reply, both stored rows and what was sent.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { promisify } from "node:util";

import { e2e } from "./lib/env.mjs";
import { Session } from "./lib/webdriver.mjs";
import { waitFor } from "./lib/wait.mjs";

const run = promisify(execFile);
const code = "246810";
const email = "turn@mail.test";
const password = " turn pass ";

let proxy;
let proxyOutput = "";
let proxyUrl;
let grok;
let grokRequests = [];
let session;

function startProxy() {
  const binary = path.join(path.dirname(e2e.binary), "tests/fakes/fake_chat_proxy");
  proxy = spawn(binary, ["--code", code, "--chat-reply", "\n  こんにちはなのだ！  "], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  proxy.stdout.setEncoding("utf8");
  proxy.stdout.on("data", (chunk) => {
    proxyOutput += chunk;
  });
  return waitFor("the fake chat proxy's port", () => /^(\d+)\n/.exec(proxyOutput)?.[1]);
}

// The Grok endpoint: keeps each request and answers one choice with blanks around it.
function startGrok() {
  grok = http.createServer((request, response) => {
    let body = "";
    request.setEncoding("utf8");
    request.on("data", (chunk) => {
      body += chunk;
    });
    request.on("end", () => {
      grokRequests.push({ path: request.url, headers: request.headers, body });
      response.writeHead(200, { "Content-Type": "application/json" });
      response.end(JSON.stringify({ choices: [{ message: { role: "assistant", content: " グロックなのだ \n" } }] }));
    });
  });
  return new Promise((resolve) => grok.listen(0, "127.0.0.1", () => resolve(grok.address().port)));
}

function writeConfig() {
  fs.mkdirSync(e2e.dataDir, { recursive: true });
  const config = {
    provider: "open_ai",
    openai: { api_key: "", chat_model: "gpt-e2e", transcription_model: "whisper-e2e", base_url: proxyUrl },
    grok: { api_key: "", chat_model: "grok-e2e", base_url: "http://127.0.0.1:9" },
    persona: { preset: "normal", custom_text: "" },
    status: "idle",
    proactive: { enabled: false, interval_minutes: 120, daily_max: 100 },
    gaze_follow_cursor: false,
    tts: { engine: "voicevox", base_url: "http://127.0.0.1:9", voice: "3", rate: 180 },
    memory: { enabled: true, max_recent_turns: 12 },
  };
  fs.writeFileSync(path.join(e2e.dataDir, "config.json"), JSON.stringify(config, null, 2));
}

// The rows of the session that the running program opened (the newest one).
async function storedMessages() {
  const { stdout } = await run("sqlite3", [
    "-json",
    path.join(e2e.dataDir, "hearthkin.sqlite"),
    "SELECT role, content FROM messages WHERE session_id = (SELECT id FROM sessions ORDER BY started_at DESC, rowid DESC LIMIT 1) ORDER BY rowid",
  ]);
  return stdout.trim() === "" ? [] : JSON.parse(stdout);
}

async function invoke(command, args) {
  return session.settle(`hearthkin.invoke(${JSON.stringify(command)}, ${JSON.stringify(args ?? {})})`);
}

before(async () => {
  await run("secret-tool", ["clear", "target", "proxy_credentials.hearthkin"]).catch(() => undefined);
  proxyUrl = `http://127.0.0.1:${await startProxy()}`;
  const grokPort = await startGrok();
  grok.baseUrl = `http://127.0.0.1:${grokPort}`;
  writeConfig();
  session = await Session.start();
  await session.waitForPage();
});

after(async () => {
  await session?.end();
  await run("secret-tool", ["clear", "target", "proxy_credentials.hearthkin"]).catch(() => undefined);
  fs.rmSync(path.join(e2e.dataDir, "config.json"), { force: true });
  proxy?.kill("SIGTERM");
  await new Promise((resolve) => (grok ? grok.close(resolve) : resolve()));
});

describe("send_text_message through the page's bridge", () => {
  test("an empty object is refused before anything is stored", async () => {
    const answer = await invoke("send_text_message", {});
    assert.deepEqual(answer, {
      ok: false,
      error: "invalid args `text` for command `send_text_message`: command send_text_message missing required key text",
    });
    assert.deepEqual(await invoke("send_text_message", { text: " \u3000\n" }), { ok: false, error: "empty message" });
    assert.deepEqual(await storedMessages(), []);
  });

  test("the chat proxy answers with the credentials the program stored", async () => {
    assert.equal((await invoke("proxy_auth_request", { email })).ok, true);
    const registered = await invoke("proxy_auth_verify_and_store", { email, code, password });
    assert.equal(registered.ok, true, registered.error);

    const answer = await invoke("send_text_message", { text: " やあ " });
    assert.deepEqual(answer, { ok: true, value: { assistant_text: "こんにちはなのだ！" } });
    assert.deepEqual(await storedMessages(), [
      { role: "user", content: " やあ " },
      { role: "assistant", content: "こんにちはなのだ！" },
    ]);
    assert.equal(proxyOutput.split("\n").filter((line) => line === "POST /v1/chat/completions").length, 1);
  });

  test("Grok answers with its key after the configuration names it", async () => {
    const saved = await session.settle(
      `hearthkin.invoke("get_config").then((c) => {
         c.provider = "grok"; c.grok.base_url = ${JSON.stringify(grok.baseUrl + "/")}; c.grok.api_key = " e2e-key";
         return hearthkin.invoke("save_config", { cfg: c });
       })`,
    );
    assert.equal(saved.ok, true, saved.error);

    const answer = await invoke("send_text_message", { text: "元気？" });
    assert.deepEqual(answer, { ok: true, value: { assistant_text: "グロックなのだ" } });
    assert.equal(grokRequests.length, 1);
    const [request] = grokRequests;
    assert.equal(request.path, "/v1/chat/completions");
    assert.equal(request.headers.authorization, "Bearer  e2e-key");
    assert.equal(request.headers["content-type"], "application/json");
    const body = JSON.parse(request.body);
    assert.deepEqual(Object.keys(body), ["model", "messages", "temperature"]);
    assert.equal(body.model, "grok-e2e");
    assert.ok(request.body.endsWith(',"temperature":0.7}'));
    // The earlier turn is history now; the password never leaves for Grok.
    assert.deepEqual(body.messages.slice(1), [
      { role: "user", content: " やあ " },
      { role: "assistant", content: "こんにちはなのだ！" },
      { role: "user", content: "元気？" },
    ]);
    assert.ok(!request.body.includes(password.trim()));
    assert.deepEqual((await storedMessages()).slice(2), [
      { role: "user", content: "元気？" },
      { role: "assistant", content: "グロックなのだ" },
    ]);
  });
});
