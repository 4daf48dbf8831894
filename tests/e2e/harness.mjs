// Starts a private desktop for the end-to-end suite, runs the suite against the real program
// and stops everything it started, also when the suite fails or the harness is interrupted.
//
// On a display of its own: Xvfb, a compositing manager (xcompmgr), a window manager
// (openbox) and a known window (a solid magenta picture) behind where the program opens; a
// private D-Bus session bus with an unlocked gnome-keyring; WebKitWebDriver on loopback. The
// program runs with temporary XDG folders and HOME. Its standard error goes to
// build/e2e/program.log, where the tests look for GLib critical warnings.
//
//   node tests/e2e/harness.mjs <path to the hearthkin binary> [--hold]
//
// With --hold it runs no tests: it prints the environment and keeps the desktop up until it is
// interrupted, for looking at the program by hand.

import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

import { criticalLines } from "./lib/critical_lines.mjs";
import { waitFor } from "./lib/wait.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.argv[2] ?? path.join(here, "../../build/hearthkin"));
const hold = process.argv.includes("--hold");
// What cleaning up needs beyond the started processes.
const leftovers = { root: "", keyringPid: 0 };
const started = [];
const history = [];
const runFile = promisify(execFile);

function log(message) {
  process.stderr.write(`e2e harness: ${message}\n`);
}

// Each child leads a process group of its own, so stopping it also stops what it started
// (the driver's program instances, for one).
function start(name, command, args, options = {}) {
  const child = spawn(command, args, {
    detached: true,
    stdio: options.stdio ?? ["ignore", "ignore", "pipe"],
    env: options.env ?? process.env,
  });
  const entry = { name, child, stderr: "" };
  child.stderr?.on("data", (chunk) => {
    entry.stderr = (entry.stderr + chunk).slice(-4000);
  });
  child.on("error", (error) => {
    entry.stderr += `\n${error.message}`;
  });
  started.push(entry);
  history.push(entry);
  return entry;
}

function alive(child) {
  return child.exitCode === null && child.signalCode === null;
}

async function stopAll() {
  for (const { child } of started.reverse()) {
    if (!alive(child)) {
      continue;
    }
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      continue;
    }
    const exited = new Promise((resolve) => child.once("exit", resolve));
    const timer = new Promise((resolve) => setTimeout(resolve, 3000, "timeout"));
    if ((await Promise.race([exited, timer])) === "timeout") {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // Already gone.
      }
    }
  }
  started.length = 0;
}

async function cleanUp() {
  await stopAll();
  if (leftovers.keyringPid > 0) {
    try {
      process.kill(leftovers.keyringPid, "SIGTERM");
    } catch {
      // It ends with its bus as well.
    }
    leftovers.keyringPid = 0;
  }
  if (leftovers.root) {
    fs.rmSync(leftovers.root, { recursive: true, force: true });
    leftovers.root = "";
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function startDisplay() {
  const xvfb = start("Xvfb", "Xvfb", ["-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let number = "";
  xvfb.child.stdio[3].on("data", (chunk) => {
    number += chunk;
  });
  await waitFor("Xvfb to report its display", () => number.includes("\n") || !alive(xvfb.child), {
    timeoutMs: 15000,
  });
  if (!alive(xvfb.child)) {
    throw new Error(`Xvfb did not start: ${xvfb.stderr}`);
  }
  return `:${number.trim()}`;
}

async function writeDesktopFiles(root, home) {
  const config = path.join(home, ".config");
  const applications = path.join(home, ".local/share/applications");
  const downloads = path.join(root, "downloads");
  for (const dir of [config, applications, downloads, path.join(home, "Desktop"), path.join(root, "bin")]) {
    fs.mkdirSync(dir, { recursive: true });
  }
  // The downloads folder lies outside HOME, so its scope entry is tested on its own.
  fs.writeFileSync(
    path.join(config, "user-dirs.dirs"),
    `XDG_DESKTOP_DIR="$HOME/Desktop"\nXDG_DOWNLOAD_DIR="${downloads}"\n`,
  );
  // A stand-in for the system browser: it only writes down what it was asked to open.
  const openedLog = path.join(root, "opened.log");
  const fakeBrowser = path.join(root, "bin/fake-browser");
  fs.writeFileSync(fakeBrowser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openedLog}'\n`, { mode: 0o755 });
  fs.writeFileSync(
    path.join(applications, "hearthkin-e2e-browser.desktop"),
    [
      "[Desktop Entry]",
      "Type=Application",
      "Name=e2e browser",
      `Exec=${fakeBrowser} %u`,
      "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;",
      "NoDisplay=true",
      "",
    ].join("\n"),
  );
  fs.writeFileSync(
    path.join(config, "mimeapps.list"),
    [
      "[Default Applications]",
      ...["http", "https", "mailto", "tel"].map((s) => `x-scheme-handler/${s}=hearthkin-e2e-browser.desktop`),
      "",
    ].join("\n"),
  );
  return { downloads, openedLog };
}

async function startSessionBus(env) {
  const bus = start("dbus-daemon", "dbus-daemon", ["--session", "--nofork", "--nosyslog", `--address=${env.DBUS_SESSION_BUS_ADDRESS}`], { env });
  const socket = env.DBUS_SESSION_BUS_ADDRESS.replace("unix:path=", "");
  await waitFor("the session bus socket", () => fs.existsSync(socket) || !alive(bus.child));
  if (!alive(bus.child)) {
    throw new Error(`dbus-daemon did not start: ${bus.stderr}`);
  }
  // Only --unlock with a password gives an unlocked default collection without a prompt.
  const keyring = spawn("gnome-keyring-daemon", ["--replace", "--daemonize", "--unlock", "--components=secrets"], {
    env,
    stdio: ["pipe", "ignore", "ignore"],
  });
  keyring.stdin.end("hearthkin-e2e");
  await new Promise((resolve) => keyring.once("exit", resolve));
  // The daemon left its launcher; find it by its bus name on our private bus, to stop it.
  const owner = await waitFor("the Secret Service on the session bus", async () => {
    const { stdout } = await runFile(
      "dbus-send",
      ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:org.freedesktop.secrets"],
      { env },
    );
    return /uint32 (\d+)/.exec(stdout)?.[1];
  });
  return Number(owner);
}

async function main() {
  if (!fs.existsSync(binary)) {
    throw new Error(`no program at ${binary}: build it first (scripts/build)`);
  }
  const root = fs.mkdtempSync(path.join(os.tmpdir(), "hearthkin-e2e-"));
  leftovers.root = root;
  const home = path.join(root, "home");
  const runtime = path.join(root, "run");
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(runtime, { mode: 0o700 });
  const screenshots = path.join(path.dirname(binary), "e2e");
  fs.mkdirSync(screenshots, { recursive: true });
  const programLog = path.join(screenshots, "program.log");
  fs.writeFileSync(programLog, "");

  try {
    const { downloads, openedLog } = await writeDesktopFiles(root, home);
    const display = await startDisplay();
    const env = {
      PATH: process.env.PATH,
      LANG: process.env.LANG ?? "C.UTF-8",
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, ".config"),
      XDG_DATA_HOME: path.join(home, ".local/share"),
      XDG_CACHE_HOME: path.join(home, ".cache"),
      XDG_RUNTIME_DIR: runtime,
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(runtime, "bus")}`,
      DISPLAY: display,
      GDK_BACKEND: "x11",
      NO_AT_BRIDGE: "1",
    };
    // To run the suite with other fonts than the system's (a machine without Japanese ones).
    if (process.env.FONTCONFIG_FILE) {
      env.FONTCONFIG_FILE = process.env.FONTCONFIG_FILE;
    }

    start("xcompmgr", "xcompmgr", [], { env });
    start("openbox", "openbox", ["--sm-disable"], { env });
    await waitFor("the window manager", async () => {
      const { stdout } = await runFile("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env });
      return stdout.includes("window id");
    });
    // The known window behind the program: solid magenta across the whole screen.
    const backdrop = path.join(root, "backdrop.png");
    await runFile("convert", ["-size", "1024x768", "xc:#ff00ff", backdrop]);
    start("backdrop", "display", ["-geometry", "+0+0", "-title", "e2e backdrop", backdrop], { env });
    await waitFor("the backdrop window", async () => {
      const { stdout } = await runFile("xdotool", ["search", "--onlyvisible", "--name", "^e2e backdrop$"], { env });
      return stdout.trim().length > 0;
    });

    leftovers.keyringPid = await startSessionBus(env);

    const port = await freePort();
    // The programs it starts write to the same standard error.
    const driverLog = fs.openSync(programLog, "a");
    const driver = start("WebKitWebDriver", "WebKitWebDriver", [`--port=${port}`, "--host=local", "--replace-on-new-session"], {
      env: { ...env, HEARTHKIN_AUTOMATION: "1" },
      stdio: ["ignore", "ignore", driverLog],
    });
    fs.closeSync(driverLog);
    const driverUrl = `http://127.0.0.1:${port}`;
    await waitFor("WebKitWebDriver to be ready", async () => {
      if (!alive(driver.child)) {
        throw new Error(`WebKitWebDriver exited: ${fs.readFileSync(programLog, "utf8").slice(-4000)}`);
      }
      const response = await fetch(`${driverUrl}/status`);
      return (await response.json()).value?.ready === true;
    }, { timeoutMs: 15000 });

    const suiteEnv = {
      ...env,
      HEARTHKIN_AUTOMATION: "1",
      HK_E2E_DRIVER_URL: driverUrl,
      HK_E2E_BINARY: binary,
      HK_E2E_ROOT: root,
      HK_E2E_DOWNLOADS: downloads,
      HK_E2E_OPENED_LOG: openedLog,
      HK_E2E_SCREENSHOTS: screenshots,
      HK_E2E_PROGRAM_LOG: programLog,
    };
    if (hold) {
      for (const [name, value] of Object.entries(suiteEnv)) {
        process.stdout.write(`export ${name}='${value}'\n`);
      }
      await new Promise(() => {});
    }
    const tests = fs
      .readdirSync(here)
      .filter((name) => name.endsWith(".test.mjs"))
      // HK_E2E_ONLY narrows the run to the files whose names match it, for work on one area.
      .filter((name) => !process.env.HK_E2E_ONLY || new RegExp(process.env.HK_E2E_ONLY).test(name))
      .sort()
      .map((name) => path.join(here, name));
    const suite = spawn(process.execPath, ["--test", "--test-concurrency=1", "--test-reporter=spec", ...tests], {
      detached: true,
      stdio: "inherit",
      env: suiteEnv,
    });
    started.push({ name: "suite", child: suite });
    const code = await new Promise((resolve) => suite.once("exit", (status, signal) => resolve(status ?? (signal ? 1 : 0))));
    // Each test fails on what was printed while it ran; this catches what came between tests,
    // such as a program's shutdown after its file's last test.
    const critical = criticalLines(fs.readFileSync(programLog, "utf8"));
    if (critical.length > 0) {
      log(`the program printed GLib critical warnings (${programLog}):\n${critical.join("\n")}`);
      return 1;
    }
    return code;
  } finally {
    await cleanUp();
  }
}

// A last resort if the harness ends by a path that skipped the clean-up.
process.on("exit", () => {
  for (const { child } of started) {
    if (alive(child)) {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // Already gone.
      }
    }
  }
});

for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
  process.on(signal, () => {
    log(`${signal}: stopping everything`);
    cleanUp().finally(() => process.exit(130));
  });
}

main().then(
  (code) => process.exit(code),
  (error) => {
    log(error.stack ?? String(error));
    for (const { name, stderr } of history) {
      if (stderr) {
        log(`${name}: ${stderr.trim()}`);
      }
    }
    cleanUp().finally(() => process.exit(1));
  },
);
