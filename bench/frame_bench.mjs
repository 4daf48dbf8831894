// Frames per second and CPU time per frame of the idle avatar in the real window. Runs as a
// test file under the end-to-end harness (bench/frame puts it there), which provides the
// private display, the compositor, the session bus and WebKitWebDriver.

import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { openIdleWindow } from "./idle_window.mjs";
import { Session } from "./lib/webdriver.mjs";
import { delay } from "./lib/wait.mjs";
import { tool } from "./lib/x11.mjs";

const warmUpMs = 5000;
// The harness gives tests a clean environment: bench/frame writes the setting beside it.
const measureMs = JSON.parse(fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "frame.json"), "utf8")).measureMs;
const clockTicks = 100;

// utime + stime of a process or thread, in seconds.
function cpuSeconds(pid, tid) {
  const stat = fs.readFileSync(tid === undefined ? `/proc/${pid}/stat` : `/proc/${pid}/task/${tid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / clockTicks;
}

// The program and every process below it, read from /proc.
function programProcesses(programPid) {
  const rows = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) {
      continue;
    }
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      rows.push({ pid: Number(entry), ppid, name });
    } catch {
      // Gone while listing.
    }
  }
  const below = (parent) => rows.filter((row) => row.ppid === parent).flatMap((row) => [row, ...below(row.pid)]);
  return [{ pid: programPid, name: "hearthkin" }, ...below(programPid)];
}

// The web process's threads by name: its main thread runs the page's script and issues the
// GL calls; a software GL driver rasterises on threads of its own.
function threadGroups(pid) {
  const groups = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    let name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim();
    name = tid === String(pid) ? "main thread" : name.replace(/[-:]?\d+$/, "");
    groups.set(name, [...(groups.get(name) ?? []), tid]);
  }
  return groups;
}

function groupCpu(pid, groups) {
  const used = new Map();
  for (const [name, tids] of groups) {
    let sum = 0;
    for (const tid of tids) {
      try {
        sum += cpuSeconds(pid, tid);
      } catch {
        // A thread that has ended since.
      }
    }
    used.set(name, sum);
  }
  return used;
}

function glDrivers(pid) {
  const maps = fs.readFileSync(`/proc/${pid}/maps`, "utf8");
  return [...new Set([...maps.matchAll(/\/([\w.-]+_dri\.so)/g)].map((match) => match[1]))];
}

const viewerFrames = (session) => session.run("return window.hearthkinViewer.snapshot().gpu.frames");

test("idle avatar frame rate and CPU per frame", async () => {
  const session = await Session.start();
  try {
    const { windowId, programPid } = await openIdleWindow(session);
    await delay(warmUpMs);

    const processes = programProcesses(programPid);
    const web = processes.find((process) => process.name.startsWith("WebKitWebProces"));
    const threads = web ? threadGroups(web.pid) : new Map();
    const threadsBefore = web ? groupCpu(web.pid, threads) : new Map();
    const cpuBefore = processes.map((process) => cpuSeconds(process.pid));
    const framesBefore = await viewerFrames(session);
    const started = process.hrtime.bigint();
    await delay(measureMs);
    const framesAfter = await viewerFrames(session);
    const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
    const cpuAfter = processes.map((process) => cpuSeconds(process.pid));
    const threadsAfter = web ? groupCpu(web.pid, threads) : new Map();

    const frames = framesAfter - framesBefore;
    const gpu = await session.run("return window.hearthkinViewer.snapshot().gpu");
    const lines = [
      `idle avatar, ${(await tool("xdotool", ["getwindowgeometry", windowId])).match(/Geometry: (\S+)/)?.[1]} window, ` +
        `${elapsed.toFixed(1)} s measured after ${warmUpMs / 1000} s of warm-up`,
      `frames drawn: ${frames}, ${(frames / elapsed).toFixed(1)} frames per second; ` +
        `each frame ${gpu.calls} draw calls, ${gpu.triangles} triangles, ${gpu.programs} shader programs`,
    ];
    let total = 0;
    processes.forEach((process, index) => {
      const used = cpuAfter[index] - cpuBefore[index];
      total += used;
      lines.push(
        `  ${process.name.padEnd(16)} CPU ${((used / elapsed) * 100).toFixed(1).padStart(6)} % of a core, ` +
          `${frames > 0 ? ((used / frames) * 1000).toFixed(2) : "-"} ms per frame`,
      );
    });
    lines.push(
      `  ${"all".padEnd(16)} CPU ${((total / elapsed) * 100).toFixed(1).padStart(6)} % of a core, ` +
        `${frames > 0 ? ((total / frames) * 1000).toFixed(2) : "-"} ms per frame`,
    );
    if (web) {
      lines.push("  web process threads:");
      const rows = [...threads.keys()]
        .map((name) => [name, (threadsAfter.get(name) ?? 0) - (threadsBefore.get(name) ?? 0), threads.get(name).length])
        .filter(([, used]) => used > 0.005 * elapsed)
        .sort((a, b) => b[1] - a[1]);
      for (const [name, used, count] of rows) {
        lines.push(
          `    ${`${name} (${count})`.padEnd(22)} CPU ${((used / elapsed) * 100).toFixed(1).padStart(6)} % of a core, ` +
            `${frames > 0 ? ((used / frames) * 1000).toFixed(2) : "-"} ms per frame`,
        );
      }
    }
    const buffer = await session.run("const c = document.getElementById('vrm-canvas'); return c.width + 'x' + c.height");
    lines.push(`drawing buffer ${buffer}, GL driver: ${web ? glDrivers(web.pid).join(", ") || "none found" : "-"}`);
    console.log(lines.join("\n"));
  } finally {
    await session.end();
  }
});
