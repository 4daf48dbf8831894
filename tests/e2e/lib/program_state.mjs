// What the program keeps between its runs, prepared and read back by the tests: config.json,
// the credential-store entry and the page's local storage.

import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";

import { e2e } from "./env.mjs";

const run = promisify(execFile);
const configPath = path.join(e2e.dataDir, "config.json");

export function readConfig() {
  return JSON.parse(fs.readFileSync(configPath, "utf8"));
}

// A configuration whose chat-proxy calls go to the given address; everything else is the
// program's default (it fills in what is missing at start-up).
export function writeConfigForProxy(baseUrl) {
  fs.mkdirSync(e2e.dataDir, { recursive: true });
  let config = {};
  try {
    config = readConfig();
  } catch {
    // No file yet: the program writes the rest of it.
  }
  const openai = {
    api_key: "",
    chat_model: "gpt-4.1-mini",
    transcription_model: "gpt-4o-mini-transcribe",
    ...config.openai,
    base_url: baseUrl,
  };
  const grok = { api_key: "", chat_model: "grok-2-latest", base_url: "https://api.x.ai", ...config.grok };
  const memory = { enabled: true, max_recent_turns: 12, ...config.memory };
  fs.writeFileSync(
    configPath,
    JSON.stringify({ provider: "open_ai", ...config, openai, grok, tts: config.tts ?? {}, memory }, null, 2),
  );
}

export function removeConfig() {
  fs.rmSync(configPath, { force: true });
}

// The stored credentials, through the Secret Service of the harness's private bus.
export async function clearStoredCredentials() {
  await run("secret-tool", ["clear", "target", "proxy_credentials.hearthkin"], { env: process.env }).catch(
    () => undefined,
  );
}

export async function storedCredentialsPresent() {
  const { stdout } = await run("secret-tool", ["search", "--all", "target", "proxy_credentials.hearthkin"], {
    env: process.env,
  }).catch(() => ({ stdout: "" }));
  return stdout.includes("proxy_credentials.hearthkin");
}

// Every "perchling." entry and the configuration copy, through the page itself.
export async function clearPageStorage(session) {
  await session.run("localStorage.clear(); return true");
}
