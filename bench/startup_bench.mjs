// Where the real window's start-up goes, from the process's start to the first frame with the
// avatar, by the page's own marks. Runs as a test file under the end-to-end harness
// (bench/startup puts it there). The first round starts with Mesa's shader cache empty; the
// later rounds find it filled, as a user's every start after the first does.

import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { processStartMs } from "./proc_figures.mjs";
import { waitFor } from "./lib/wait.mjs";
import { Session } from "./lib/webdriver.mjs";
import { programWindow, tool } from "./lib/x11.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const settings = JSON.parse(fs.readFileSync(path.join(here, "startup.json"), "utf8"));

const marksExpression = `(() => {
  const snapshot = window.hearthkinViewer?.snapshot();
  const navigation = performance.getEntriesByType("navigation")[0];
  if (!snapshot || !snapshot.startup.firstModelFrameAt) return null;
  const gl = document.getElementById("vrm-canvas")?.getContext("webgl2");
  return {
    ...snapshot.startup,
    contentLoadedAt: navigation ? performance.timeOrigin + navigation.domContentLoadedEventStart : null,
    parallelCompile: gl ? gl.getExtension("KHR_parallel_shader_compile") !== null : null,
    programs: snapshot.gpu?.programs ?? null,
  };
})()`;

// Each phase ends at its mark; a mark the page does not take leaves its phase out.
const phases = [
  ["process start → content loaded", "contentLoadedAt"],
  ["→ model bytes arrived", "fetchedAt"],
  ["→ glTF and VRM parsed", "parsedAt"],
  ["→ shaders compiled", "compiledAt"],
  ["→ model in the scene", "modelShownAt"],
  ["→ first frame with it begun", "firstModelFrameStartAt"],
  ["→ first frame with it ended", "firstModelFrameAt"],
];

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

async function oneRound() {
  const session = await Session.start();
  try {
    const windowId = await programWindow();
    const pid = Number((await tool("xdotool", ["getwindowpid", windowId])).trim());
    const startedAt = processStartMs(pid);
    const marks = await waitFor("the first frame with the avatar", () => session.run(`return ${marksExpression}`), {
      timeoutMs: 90000,
      intervalMs: 25,
    });
    return { startedAt, ...marks };
  } finally {
    await session.end();
  }
}

// The time of each phase in seconds, and the whole.
function phaseTimes(round) {
  const times = {};
  let previous = round.startedAt;
  for (const [label, mark] of phases) {
    if (typeof round[mark] === "number") {
      times[label] = (round[mark] - previous) / 1000;
      previous = round[mark];
    }
  }
  times.total = (round.firstModelFrameAt - round.startedAt) / 1000;
  return times;
}

test("start-up phases of the real window", { timeout: 30 * 60 * 1000 }, async () => {
  const rounds = [];
  for (let round = 0; round < settings.rounds; round += 1) {
    rounds.push(await oneRound());
    process.stderr.write(`startup: round ${round + 1}: ${phaseTimes(rounds.at(-1)).total.toFixed(2)} s\n`);
  }
  const times = rounds.map(phaseTimes);
  const warm = times.slice(1);
  const lines = [
    `start-up of the real window, ${rounds.length} rounds (seconds; the first round with an empty shader cache)`,
    `${"phase".padEnd(36)} ${"cold".padStart(7)} ${"warm median".padStart(12)}`,
  ];
  for (const label of [...phases.map(([name]) => name), "total"]) {
    if (!(label in times[0])) {
      continue;
    }
    const warmFigure = warm.length ? median(warm.map((t) => t[label] ?? 0)).toFixed(3) : "-";
    lines.push(`${label.padEnd(36)} ${times[0][label].toFixed(3).padStart(7)} ${warmFigure.padStart(12)}`);
  }
  lines.push(`KHR_parallel_shader_compile: ${rounds[0].parallelCompile ? "offered" : "not offered"}; shader programs: ${rounds[0].programs}`);
  lines.push(`per round (total): ${times.map((t) => t.total.toFixed(2)).join(", ")}`);
  fs.writeFileSync(path.join(here, "report.txt"), `${lines.join("\n")}\n`);
});
