// The start-up road, run directly (no driver): every start-up failure ends the program with
// exit code 101 and its text on standard error; a good start leaves a rewritten config.json and
// one new session row.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import { promisify } from "node:util";

import { e2e } from "./lib/env.mjs";
import { appendProgramOutput } from "./lib/program_log.mjs";
import { waitFor } from "./lib/wait.mjs";

const runFile = promisify(execFile);
const setupFailure = "Failed to setup app: error encountered during setup hook: ";
const configKeys = ["provider", "openai", "grok", "persona", "status", "proactive", "gaze_follow_cursor", "tts", "memory"];

let caseNumber = 0;

// Data folders of their own for one case, so no other test's files are in the way.
function freshFolders() {
  const base = path.join(e2e.root, `startup-${++caseNumber}`);
  const dataHome = path.join(base, "data");
  const dataDir = path.join(dataHome, "com.orrindale-v.hearthkin");
  fs.mkdirSync(dataDir, { recursive: true });
  return { dataHome, dataDir, cacheHome: path.join(base, "cache") };
}

// Starts the program as a user would (no automation); answers its exit and its stderr.
function startProgram(envChanges) {
  const env = { ...process.env, ...envChanges };
  delete env.HEARTHKIN_AUTOMATION;
  for (const [name, value] of Object.entries(envChanges)) {
    if (value === undefined) {
      delete env[name];
    }
  }
  const child = spawn(e2e.binary, [], { env, detached: true, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
    appendProgramOutput(chunk);
  });
  const exit = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
  return {
    child,
    stderr: () => stderr,
    running: () => child.exitCode === null && child.signalCode === null,
    async exited(timeoutMs = 20000) {
      const timer = new Promise((resolve) => setTimeout(resolve, timeoutMs, null));
      const result = await Promise.race([exit, timer]);
      if (result === null) {
        throw new Error(`the program did not end within ${timeoutMs} ms; stderr: ${stderr}`);
      }
      return result;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        process.kill(-child.pid, "SIGTERM");
        await exit;
      }
    },
  };
}

async function withRunningProgram(envChanges, body) {
  const program = startProgram(envChanges);
  try {
    return await body(program);
  } finally {
    await program.stop();
  }
}

async function sessionIds(dataDir) {
  const { stdout } = await runFile("sqlite3", [path.join(dataDir, "hearthkin.sqlite"), "SELECT id FROM sessions ORDER BY started_at, id"]);
  return stdout.split("\n").filter(Boolean);
}

function folderEnv({ dataHome, cacheHome }) {
  return { XDG_DATA_HOME: dataHome, XDG_CACHE_HOME: cacheHome };
}

describe("start-up failures", () => {
  test("no display: exit code 101 and the shell's text", async () => {
    const program = startProgram({ ...folderEnv(freshFolders()), DISPLAY: undefined, WAYLAND_DISPLAY: undefined });
    const { code } = await program.exited();
    assert.equal(code, 101);
    assert.match(program.stderr(), /^error while running the Hearthkin application: cannot open a display/m);
  });

  test("an unreachable display: exit code 101 naming it", async () => {
    const program = startProgram({ ...folderEnv(freshFolders()), DISPLAY: ":4040" });
    const { code } = await program.exited();
    assert.equal(code, 101);
    assert.match(program.stderr(), /^error while running the Hearthkin application: cannot open the display :4040$/m);
  });

  test("a config.json that is not JSON stops start-up and stays as it was", async () => {
    const folders = freshFolders();
    const configPath = path.join(folders.dataDir, "config.json");
    const broken = '{ "provider": "open_ai", ';
    fs.writeFileSync(configPath, broken);
    const program = startProgram(folderEnv(folders));
    const { code } = await program.exited();
    assert.equal(code, 101);
    const line = program.stderr().split("\n").find((l) => l.startsWith(setupFailure));
    assert.ok(line, `no set-up failure line in: ${program.stderr()}`);
    assert.ok(line.startsWith(`${setupFailure}json error: `), line);
    assert.equal(fs.readFileSync(configPath, "utf8"), broken);
    assert.ok(!fs.existsSync(path.join(folders.dataDir, "hearthkin.sqlite")), "no database is made");
  });

  test("a folder in place of hearthkin.sqlite stops start-up after config.json was rewritten", async () => {
    const folders = freshFolders();
    fs.mkdirSync(path.join(folders.dataDir, "hearthkin.sqlite"));
    const program = startProgram(folderEnv(folders));
    const { code } = await program.exited();
    assert.equal(code, 101);
    const line = program.stderr().split("\n").find((l) => l.startsWith(setupFailure));
    assert.ok(line?.startsWith(`${setupFailure}sqlite error: `), program.stderr());
    const config = JSON.parse(fs.readFileSync(path.join(folders.dataDir, "config.json"), "utf8"));
    assert.deepEqual(Object.keys(config), configKeys);
  });
});

describe("good starts", () => {
  test("a partial config.json is rewritten whole with the defaults, keeping what it had", async () => {
    const folders = freshFolders();
    const configPath = path.join(folders.dataDir, "config.json");
    // Only the required members, and one key the record does not know.
    const partial = {
      provider: "open_ai",
      openai: { api_key: "", chat_model: "m1", transcription_model: "t1", base_url: "https://proxy.e2e.test" },
      grok: { api_key: "", chat_model: "g1", base_url: "https://grok.e2e.test" },
      tts: {},
      memory: { enabled: false, max_recent_turns: 3 },
      window: { width: 1 },
    };
    fs.writeFileSync(configPath, JSON.stringify(partial));
    await withRunningProgram(folderEnv(folders), async (program) => {
      const config = await waitFor("config.json to be rewritten", () => {
        assert.ok(program.running(), `the program ended: ${program.stderr()}`);
        const text = fs.readFileSync(configPath, "utf8");
        return text.includes("\n  ") ? JSON.parse(text) : null;
      });
      assert.deepEqual(Object.keys(config), configKeys);
      assert.deepEqual(config.openai, partial.openai);
      assert.deepEqual(config.memory, partial.memory);
      assert.equal(config.persona.preset, "zundamon");
      assert.equal(config.status, "working");
      assert.equal(config.tts.voice, "3");
    });
  });

  test("two starts open two sessions", async () => {
    const folders = freshFolders();
    for (const expected of [1, 2]) {
      await withRunningProgram(folderEnv(folders), async (program) => {
        await waitFor(`session row ${expected}`, async () => {
          assert.ok(program.running(), `the program ended: ${program.stderr()}`);
          return (await sessionIds(folders.dataDir).catch(() => [])).length === expected;
        });
      });
    }
    const ids = await sessionIds(folders.dataDir);
    assert.equal(new Set(ids).size, 2);
    for (const id of ids) {
      assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    }
  });
});
