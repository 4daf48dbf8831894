// Switching models releases what the replaced model held: after 20 switches the renderer holds
// as many geometries and textures as after the first, and the web process, once its garbage
// collector has run, is not larger than after the first switch but for a margin for the
// engine's own caches.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, test } from "node:test";

import { e2e } from "./lib/env.mjs";
import { Session } from "./lib/webdriver.mjs";
import { waitFor } from "./lib/wait.mjs";
import { programWindow, tool } from "./lib/x11.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const switches = 20;
// Room for what the web engine keeps on its own, its caches of the files read among it.
// Measured here: 11 to 17 MiB above the first switch with the models released, 75 to 110
// MiB without.
const marginKiB = 32 * 1024;

let session;
let webProcess;

// Every process below the given one, read from /proc: pid, parent and name.
function descendants(parent) {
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
  const below = (pid) => rows.filter((row) => row.ppid === pid).flatMap((row) => [row, ...below(row.pid)]);
  return below(parent);
}

// The web process that the program started for its page.
function findWebProcess(programPid) {
  return descendants(programPid).find((row) => row.name.startsWith("WebKitWebProces"))?.pid;
}

async function rssKiB() {
  const status = fs.readFileSync(`/proc/${webProcess}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]);
}

// Page script cannot ask for a garbage collection, but allocation pressure brings one: buffers
// and many small objects, dropped at once.
const allocationPressure = `new Promise((done) => {
  for (let i = 0; i < 16; i += 1) new Uint8Array(new ArrayBuffer(16 << 20))[i] = 1;
  let junk = [];
  for (let i = 0; i < 300000; i += 1) junk.push({ i, text: "x" + i });
  junk = null;
  setTimeout(done, 1500);
})`;

// The resident size after the collector has run: the lowest sample, each taken after a burst
// of allocation pressure, once the size has dropped after a burst three times (or after 15
// bursts). Between collections the page's per-frame garbage alone swings it by some 30 MiB.
async function collectedRssKiB() {
  const samples = [];
  let drops = 0;
  while (drops < 3 && samples.length < 15) {
    await session.settle(allocationPressure);
    samples.push(await rssKiB());
    if (samples.length > 1 && samples.at(-1) < samples.at(-2) - 8 * 1024) {
      drops += 1;
    }
  }
  return Math.min(...samples);
}

const gpu = async () => (await session.run("return window.hearthkinViewer.snapshot().gpu"));

before(async () => {
  const dir = path.join(e2e.home, "Switching");
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(path.join(repo, "web/public/ai.vrm"), path.join(dir, "A.vrm"));
  fs.copyFileSync(path.join(repo, "web/public/model.vrm"), path.join(dir, "B.vrm"));
  session = await Session.start();
  await session.waitForPage();
  const programPid = Number((await tool("xdotool", ["getwindowpid", await programWindow()])).trim());
  webProcess = await waitFor("the web process", () => findWebProcess(programPid));
  await waitFor("the default avatar", async () => (await session.run("return window.hearthkinViewer?.snapshot().model")) === "vrm", {
    timeoutMs: 30000,
  });
});

after(async () => {
  await session?.end();
});

test(`${switches} model switches hold no more than the first`, async () => {
  const files = ["A.vrm", "B.vrm"].map((name) => path.join(e2e.home, "Switching", name));
  const urls = await session.run("return arguments[0].map((file) => hearthkin.convertFileSrc(file))", files);
  const switchTo = async (index) => {
    const answer = await session.settle(`window.hearthkinViewer.handle.loadModel(${JSON.stringify(urls[index % 2])})`);
    assert.equal(answer.ok, true, answer.error);
    // Drawn at least once, so its textures and geometries are on the GPU.
    await session.settle("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))");
    assert.equal((await session.run("return window.hearthkinViewer.snapshot().model")), "vrm");
  };

  await switchTo(0);
  const firstGpu = await gpu();
  const first = await collectedRssKiB();
  for (let index = 1; index < switches; index += 1) {
    await switchTo(index);
  }
  const lastGpu = await gpu();
  const last = await collectedRssKiB();
  const mib = (kib) => (kib / 1024).toFixed(1);
  console.log(
    `web process resident size: ${mib(first)} MiB after the first switch, ` +
      `${mib(last)} MiB after ${switches}; renderer after the first: ${JSON.stringify(firstGpu)}, ` +
      `after ${switches}: ${JSON.stringify(lastGpu)}`,
  );
  assert.deepEqual(
    { geometries: lastGpu.geometries, textures: lastGpu.textures },
    { geometries: firstGpu.geometries, textures: firstGpu.textures },
  );
  assert.ok(last <= first + marginKiB, `${mib(last)} MiB after ${switches} switches, ${mib(first)} MiB after the first`);
});
