// Hearthkin against the same built page in Chromium's app mode: start-up to the first frame
// with the avatar, memory of the whole process tree, CPU per rendered frame and frame rate.
// Runs as a test file under the end-to-end harness (bench/peer_host puts it there, with
// peer.json beside it), which gives both contenders the same private display, compositor and
// window manager. The rounds alternate the contenders' order.

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { processStartMs, processTree, treeCpuSeconds, treeMemory } from "./proc_figures.mjs";
import { e2e } from "./lib/env.mjs";
import { screenshotShowing } from "./lib/page_screenshot.mjs";
import { delay, waitFor } from "./lib/wait.mjs";
import { Session } from "./lib/webdriver.mjs";
import { geometry, programWindow, tool } from "./lib/x11.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const settings = JSON.parse(fs.readFileSync(path.join(here, "peer.json"), "utf8"));
const windowSize = { width: 380, height: 520 };
const mib = 1024 * 1024;

function progress(message) {
  process.stderr.write(`peer_host: ${message}\n`);
}

// The page's own start-up marks and frame counter, read the same way in both contenders.
const marksExpression = `(() => {
  const snapshot = window.hearthkinViewer?.snapshot();
  const navigation = performance.getEntriesByType("navigation")[0];
  return snapshot ? {
    ...snapshot.startup,
    contentLoadedAt: navigation ? performance.timeOrigin + navigation.domContentLoadedEventStart : null,
    frames: snapshot.gpu?.frames ?? null,
    calls: snapshot.gpu?.calls ?? null,
    triangles: snapshot.gpu?.triangles ?? null,
    buffer: (() => { const c = document.getElementById("vrm-canvas"); return c ? c.width + "x" + c.height : "-"; })(),
  } : null;
})()`;

// The account dialog opens over the avatar in the real window (no stored account); the idle
// companion has it closed. Chromium has no bridge, so the dialog never opens there.
const closeDialogExpression = `(() => {
  const overlay = document.getElementById("auth-overlay");
  if (overlay && !overlay.classList.contains("hidden")) {
    document.getElementById("auth-close")?.click();
    return true;
  }
  return false;
})()`;

// Start-up, then the idle cost after the warm-up. `page.evaluate` runs an expression in the page.
async function measure(page, rootPid, startedAt, { dialogExpected }) {
  const marks = await waitFor(
    "the first frame with the avatar",
    async () => {
      const value = await page.evaluate(marksExpression);
      return value?.firstModelFrameAt ? value : null;
    },
    { timeoutMs: 90000, intervalMs: 25 },
  );
  if (dialogExpected) {
    await waitFor("the account dialog", () => page.evaluate(closeDialogExpression), { timeoutMs: 30000 });
  }
  await delay(settings.warmUpMs);
  const processes = processTree(rootPid);
  const cpuBefore = treeCpuSeconds(processes);
  const framesBefore = (await page.evaluate(marksExpression)).frames;
  const sampleStart = process.hrtime.bigint();
  await delay(settings.sampleMs);
  const after = await page.evaluate(marksExpression);
  const elapsed = Number(process.hrtime.bigint() - sampleStart) / 1e9;
  const cpu = treeCpuSeconds(processes) - cpuBefore;
  const frames = after.frames - framesBefore;
  const memory = treeMemory(processTree(rootPid));
  return {
    startup: (marks.firstModelFrameAt - startedAt) / 1000,
    contentLoaded: (marks.contentLoadedAt - startedAt) / 1000,
    modelShown: (marks.modelShownAt - startedAt) / 1000,
    pss: memory.pss / mib,
    physical: memory.physical / mib,
    anonymous: memory.anonymous / mib,
    cpuPerFrame: frames > 0 ? (cpu / frames) * 1000 : Infinity,
    cpuShare: (cpu / elapsed) * 100,
    fps: frames / elapsed,
    calls: after.calls,
    triangles: after.triangles,
    buffer: after.buffer,
    processes: memory.perProcess
      .filter((row) => row.pss > 4 * mib)
      .map((row) => `${row.name} ${(row.pss / mib).toFixed(0)} (anon ${(row.anonymous / mib).toFixed(0)})`)
      .join(", "),
  };
}

async function runHearthkin() {
  const session = await Session.start();
  try {
    const windowId = await programWindow();
    const pid = Number((await tool("xdotool", ["getwindowpid", windowId])).trim());
    const startedAt = processStartMs(pid);
    const page = { evaluate: (expression) => session.run(`return ${expression}`) };
    const figures = await measure(page, pid, startedAt, { dialogExpected: true });
    const shot = await screenshotShowing(session, "peer-hearthkin-desktop", { backdropAt: true });
    const box = await geometry(windowId);
    const file = path.join(e2e.screenshots, "peer-hearthkin.png");
    await tool("convert", [shot, "-crop", `${box.width}x${box.height}+${box.x}+${box.y}`, "+repage", file]);
    return { ...figures, screenshot: file };
  } finally {
    await session.end();
  }
}

// A DevTools protocol client over the pipe that --remote-debugging-pipe opens on fds 3 and 4:
// JSON messages, each ended by a NUL byte.
class DevToolsPipe {
  constructor(child) {
    this.writer = child.stdio[3];
    this.pending = new Map();
    this.nextId = 1;
    let buffered = "";
    child.stdio[4].on("data", (chunk) => {
      buffered += chunk.toString("utf8");
      let end;
      while ((end = buffered.indexOf("\0")) >= 0) {
        const message = JSON.parse(buffered.slice(0, end));
        buffered = buffered.slice(end + 1);
        const waiter = this.pending.get(message.id);
        if (waiter) {
          this.pending.delete(message.id);
          if (message.error) {
            waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
          } else {
            waiter.resolve(message.result);
          }
        }
      }
    });
    child.once("exit", () => {
      for (const waiter of this.pending.values()) {
        waiter.reject(new Error("chromium exited"));
      }
      this.pending.clear();
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.writer.write(`${JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) })}\0`);
    });
  }
}

// The built page on loopback, as a plain static server would give it.
function startPageServer(root) {
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".vrm": "model/gltf-binary" };
  const server = http.createServer((request, response) => {
    const name = decodeURIComponent(new URL(request.url, "http://localhost").pathname);
    const file = path.join(root, name === "/" ? "index.html" : path.normalize(name));
    if (!file.startsWith(root) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, {
      "content-type": types[path.extname(file)] ?? "application/octet-stream",
      "content-length": fs.statSync(file).size,
    });
    if (request.method === "HEAD") {
      response.end();
    } else {
      fs.createReadStream(file).pipe(response);
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

const chromiumConfigurations = {
  "chromium gpu": ["--ignore-gpu-blocklist"],
  "chromium swiftshader": ["--disable-gpu", "--enable-unsafe-swiftshader"],
};

async function runChromium(name, pageUrl) {
  const profile = fs.mkdtempSync(path.join(e2e.home, "chromium-profile-"));
  const child = spawn(
    "chromium",
    [
      `--app=${pageUrl}`,
      `--user-data-dir=${profile}`,
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-sandbox",
      "--password-store=basic",
      "--enable-automation",
      "--remote-debugging-pipe",
      `--window-size=${windowSize.width},${windowSize.height}`,
      ...chromiumConfigurations[name],
    ],
    { detached: true, stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"], env: process.env },
  );
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr = (stderr + chunk).slice(-4000);
  });
  try {
    const startedAt = processStartMs(child.pid);
    const devtools = new DevToolsPipe(child);
    const target = await waitFor("chromium's page", async () => {
      const { targetInfos } = await devtools.send("Target.getTargets");
      return targetInfos.find((info) => info.type === "page" && info.url.startsWith(pageUrl));
    });
    const { sessionId } = await devtools.send("Target.attachToTarget", { targetId: target.targetId, flatten: true });
    // Give the page's .app box, whose size is the drawing buffer's, the size it has in the real
    // window: --window-size sets the outer size, and the frame takes its share of it. Checked
    // again after each change, as the window manager may still be placing the window.
    const { windowId } = await devtools.send("Browser.getWindowForTarget", { targetId: target.targetId });
    const appBox = async () => {
      const { result } = await devtools.send(
        "Runtime.evaluate",
        {
          expression: `(() => { const box = document.querySelector(".app")?.getBoundingClientRect();
            return document.readyState === "complete" && box && box.width > 0
              ? [Math.floor(box.width), Math.floor(box.height)] : null; })()`,
          returnByValue: true,
        },
        sessionId,
      );
      return result.value ?? null;
    };
    for (let attempt = 0; attempt < 5; attempt += 1) {
      const app = await waitFor("chromium's page size", appBox);
      if (app[0] === windowSize.width && app[1] === windowSize.height) {
        break;
      }
      const { bounds } = await devtools.send("Browser.getWindowBounds", { windowId });
      await devtools.send("Browser.setWindowBounds", {
        windowId,
        bounds: {
          width: bounds.width + windowSize.width - app[0],
          height: bounds.height + windowSize.height - app[1],
        },
      });
      await delay(300);
    }
    const page = {
      evaluate: async (expression) => {
        const { result, exceptionDetails } = await devtools.send(
          "Runtime.evaluate",
          { expression, returnByValue: true, awaitPromise: true },
          sessionId,
        );
        if (exceptionDetails) {
          throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
        }
        return result.value;
      },
    };
    const figures = await measure(page, child.pid, startedAt, { dialogExpected: false });
    const { data } = await devtools.send("Page.captureScreenshot", { format: "png" }, sessionId);
    const file = path.join(e2e.screenshots, `peer-${name.replace(" ", "-")}.png`);
    fs.writeFileSync(file, Buffer.from(data, "base64"));
    await devtools.send("Browser.close").catch(() => {});
    return { ...figures, screenshot: file };
  } catch (error) {
    throw new Error(`${name}: ${error.message}\n${stderr}`);
  } finally {
    const exited = new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once("exit", resolve)));
    if ((await Promise.race([exited, delay(5000).then(() => "late")])) === "late") {
      try {
        process.kill(-child.pid, "SIGKILL");
      } catch {
        // Gone already.
      }
      await exited;
    }
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const figures = [
  { key: "startup", label: "process start → first frame with the avatar", unit: "s", digits: 2, goal: 0.8 },
  { key: "pss", label: "PSS of the whole process tree", unit: "MiB", digits: 0, goal: 0.75 },
  { key: "physical", label: "physical pages, each counted once", unit: "MiB", digits: 0, goal: 0.75 },
  { key: "cpuPerFrame", label: "CPU time per rendered frame", unit: "ms", digits: 1, goal: 0.6 },
  { key: "fps", label: "frames per second", unit: "", digits: 1, higherIsBetter: true },
];

function report(results) {
  const contenders = Object.keys(results);
  const chromiums = contenders.filter((name) => name.startsWith("chromium"));
  const medians = Object.fromEntries(
    contenders.map((name) => [
      name,
      Object.fromEntries(
        ["startup", "contentLoaded", "modelShown", "pss", "physical", "anonymous", "cpuPerFrame", "cpuShare", "fps"].map(
          (key) => [key, median(results[name].map((round) => round[key]))],
        ),
      ),
    ]),
  );
  const lines = [];
  const load = fs.readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
  lines.push(
    `${results.hearthkin.length} rounds, ${settings.warmUpMs / 1000} s warm-up, ${settings.sampleMs / 1000} s sampled; ` +
      `medians; load average at the end ${load}`,
  );
  lines.push("");
  lines.push(`| figure | ${contenders.join(" | ")} | Chromium's best | ratio | goal |`);
  lines.push(`|---|${contenders.map(() => "---|").join("")}---|---|---|`);
  for (const figure of figures) {
    const pick = figure.higherIsBetter ? Math.max : Math.min;
    const best = pick(...chromiums.map((name) => medians[name][figure.key]));
    const ours = medians.hearthkin[figure.key];
    const ratio = ours / best;
    const goal =
      figure.goal === undefined ? "" : `≤ ${figure.goal}: ${ratio <= figure.goal ? "met" : "not met"}`;
    const cell = (value) => `${value.toFixed(figure.digits)} ${figure.unit}`.trim();
    lines.push(
      `| ${figure.label} | ${contenders.map((name) => cell(medians[name][figure.key])).join(" | ")} | ${cell(best)} | ${ratio.toFixed(2)} | ${goal} |`,
    );
  }
  lines.push("");
  for (const name of contenders) {
    const m = medians[name];
    const last = results[name].at(-1);
    lines.push(
      `${name}: content loaded ${m.contentLoaded.toFixed(2)} s, model in the scene ${m.modelShown.toFixed(2)} s, ` +
        `first frame with it ${m.startup.toFixed(2)} s; CPU ${m.cpuShare.toFixed(0)} % of a core; ` +
        `anonymous ${m.anonymous.toFixed(0)} MiB; drawing buffer ${last.buffer}, ${last.calls} draw calls, ` +
        `${last.triangles} triangles per frame`,
    );
    lines.push(`  PSS by process (MiB, last round): ${last.processes}`);
    lines.push(`  per round: ${results[name].map((round) => `${round.startup.toFixed(2)} s / ${round.pss.toFixed(0)} MiB / ${round.cpuPerFrame.toFixed(1)} ms / ${round.fps.toFixed(1)} fps`).join("; ")}`);
    lines.push(`  screenshot: ${last.screenshot}`);
  }
  return lines.join("\n");
}

test("Hearthkin against the same page in Chromium", { timeout: 3 * 60 * 60 * 1000 }, async () => {
  const server = await startPageServer(path.resolve(settings.pageDir));
  const pageUrl = `http://127.0.0.1:${server.address().port}/`;
  const results = { hearthkin: [], ...Object.fromEntries(Object.keys(chromiumConfigurations).map((name) => [name, []])) };
  try {
    for (let round = 0; round < settings.rounds; round += 1) {
      const order = Object.keys(results);
      for (const name of round % 2 === 0 ? order : order.reverse()) {
        progress(`round ${round + 1}: ${name}`);
        const figures = name === "hearthkin" ? await runHearthkin() : await runChromium(name, pageUrl);
        progress(`  first frame ${figures.startup.toFixed(2)} s, PSS ${figures.pss.toFixed(0)} MiB, ${figures.cpuPerFrame.toFixed(1)} ms per frame, ${figures.fps.toFixed(1)} fps`);
        results[name].push(figures);
        // Let the machine settle from the last contender's shut-down.
        await delay(2000);
      }
    }
  } finally {
    server.close();
  }
  fs.writeFileSync(path.join(here, "report.txt"), `${report(results)}\n`);
});
