// A minimal WebDriver client over plain HTTP: enough to start the program through
// WebKitWebDriver, run script in its page and click elements.

import fs from "node:fs";

import { e2e } from "./env.mjs";
import "./program_log.mjs";

const binary = fs.realpathSync(e2e.binary);

// The program's processes on this suite's display (other suites may run the same binary on
// displays of their own).
function programPids() {
  const pids = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) {
      continue;
    }
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== binary) {
        continue;
      }
      const environ = fs.readFileSync(`/proc/${entry}/environ`, "utf8").split("\0");
      if (environ.includes(`DISPLAY=${process.env.DISPLAY}`)) {
        pids.push(Number(entry));
      }
    } catch {
      // Gone while listing, or not ours to read.
    }
  }
  return pids;
}

function running(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3) !== "Z";
  } catch {
    return false;
  }
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function request(method, path, body) {
  const response = await fetch(`${e2e.driverUrl}${path}`, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json; charset=utf-8" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let payload;
  try {
    payload = JSON.parse(text);
  } catch {
    throw new Error(`WebDriver ${method} ${path}: not JSON: ${text.slice(0, 200)}`);
  }
  if (!response.ok) {
    const { error, message } = payload.value ?? {};
    throw new Error(`WebDriver ${method} ${path}: ${error}: ${message}`);
  }
  return payload.value;
}

export class Session {
  constructor(id) {
    this.id = id;
  }

  // Starts the program under automation; the driver passes its own environment on to it.
  static async start() {
    const earlier = new Set(programPids());
    const value = await request("POST", "/session", {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary: e2e.binary, args: [] } },
      },
    });
    const session = new Session(value.sessionId);
    session.pids = programPids().filter((pid) => !earlier.has(pid));
    await session.call("POST", "/timeouts", { script: 20000 });
    return session;
  }

  call(method, path, body) {
    return request(method, `/session/${this.id}${path}`, body);
  }

  // Ends the session and makes sure its program is gone: a driver that lost its hold on the
  // page leaves the window open, and a second window would confuse every later test.
  async end() {
    try {
      await this.call("DELETE", "");
    } catch {
      // The program may already have gone (closed by a test).
    }
    const pids = this.pids ?? [];
    for (let waited = 0; waited < 10000 && pids.some(running); waited += 100) {
      await delay(100);
    }
    for (const pid of pids.filter(running)) {
      process.stderr.write(`e2e: the program (pid ${pid}) outlived its session; killed\n`);
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // Gone meanwhile.
      }
    }
  }

  url() {
    return this.call("GET", "/url");
  }

  // Runs a script body in the page and returns its value.
  run(body, ...args) {
    return this.call("POST", "/execute/sync", { script: body, args });
  }

  // Awaits a page expression that yields a promise; answers {ok, value} or {ok: false, error}
  // with the rejection value turned into text, so a command's error text arrives unchanged.
  settle(expression, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      Promise.resolve().then(() => (${expression}))
        .then((value) => done({ ok: true, value: value === undefined ? null : value }),
              (error) => done({ ok: false, error: typeof error === "string" ? error : String(error) }));`;
    return this.call("POST", "/execute/async", { script, args });
  }

  async waitForPage() {
    const { waitFor } = await import("./wait.mjs");
    await waitFor("the page to finish loading", async () =>
      (await this.run("return document.readyState")) === "complete",
    );
  }

  // The page's start-up ends by showing the empty-log hint (or keeps the bubbles it has); only
  // then has it applied its stored window preferences, always-on-top among them.
  async waitForStartup() {
    await this.waitForPage();
    const { waitFor } = await import("./wait.mjs");
    await waitFor("the page's start-up to finish", async () =>
      this.run("return document.querySelector('#chat-log > .log-empty, #chat-log > .msg') !== null"),
    );
  }

  async element(selector) {
    const value = await this.call("POST", "/element", { using: "css selector", value: selector });
    return Object.values(value)[0];
  }

  async rect(selector) {
    return this.call("GET", `/element/${await this.element(selector)}/rect`);
  }

  // Empties a field and types the text into it as the user would.
  async type(selector, text) {
    const element = await this.element(selector);
    await this.call("POST", `/element/${element}/clear`, {});
    await this.call("POST", `/element/${element}/value`, { text });
  }

  async click(selector) {
    await this.call("POST", `/element/${await this.element(selector)}/click`, {});
  }

  windowRect() {
    return this.call("GET", "/window/rect");
  }
}
