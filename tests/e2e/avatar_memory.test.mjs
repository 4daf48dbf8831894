// Switching models releases what the replaced model held: after many switches the renderer
// holds as many geometries and textures as after the first, every replaced model's scene can
// be collected, and the web process's resident size does not grow with the switches.
//
// The resident size is noisy: between collections the page's per-frame garbage swings it by
// tens of MiB, and after a collection the engine sometimes keeps a block of some 40 MiB for a
// while. A leak raises the floor on every switch, so the check compares the lowest collected
// size of a few early checkpoints with that of a few late ones and bounds the growth per
// switch, far below what one kept model costs.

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
const switches = 40;
// Checkpoints: after these switches the collected size is read; the first window starts once
// the engine's caches are warm.
const earlyWindow = [4, 5, 6, 7];
const lateWindow = [37, 38, 39, 40];
// A kept model costs 4 to 6 MiB a switch here; released, the floor moves by at most the
// engine's kept block, 45 MiB or 1.4 MiB a switch over the 33 switches between the windows.
const boundKiBPerSwitch = 3 * 1024;
// Conservative stack scanning may keep a stray replaced scene alive for a while.
const survivorsAllowed = 2;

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

// The resident size after the collector has run: the lowest of a few samples, each taken after
// a burst of allocation pressure.
async function collectedRssKiB(bursts = 4) {
  const samples = [];
  for (let i = 0; i < bursts; i += 1) {
    await session.settle(allocationPressure);
    samples.push(await rssKiB());
  }
  return Math.min(...samples);
}

// How many of the replaced models' scenes are still reachable, after bursts of allocation
// pressure, up to a number of tries: a kept scene never goes.
async function survivingScenes(tries = 20) {
  let alive = Infinity;
  for (let i = 0; i < tries && alive > survivorsAllowed; i += 1) {
    await session.settle(allocationPressure);
    alive = await session.run("return window.hkE2eReplacedScenes.filter((ref) => ref.deref() !== undefined).length");
  }
  return alive;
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
  // Weak references only: they keep nothing alive.
  await session.run("window.hkE2eReplacedScenes = []");
  const switchTo = async (index) => {
    await session.run(
      "const root = window.hearthkinViewer.modelRoot(); if (root) window.hkE2eReplacedScenes.push(new WeakRef(root))",
    );
    const answer = await session.settle(`window.hearthkinViewer.handle.loadModel(${JSON.stringify(urls[index % 2])})`);
    assert.equal(answer.ok, true, answer.error);
    // Drawn at least once, so its textures and geometries are on the GPU.
    await session.settle("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))");
    assert.equal((await session.run("return window.hearthkinViewer.snapshot().model")), "vrm");
  };

  const mib = (kib) => (kib / 1024).toFixed(1);
  const early = [];
  const late = [];
  let firstGpu;
  for (let done = 1; done <= switches; done += 1) {
    await switchTo(done - 1);
    if (done === 1) {
      firstGpu = await gpu();
    }
    if (earlyWindow.includes(done)) {
      early.push(await collectedRssKiB());
    } else if (lateWindow.includes(done)) {
      late.push(await collectedRssKiB());
    }
  }
  const lastGpu = await gpu();
  const replaced = await session.run("return window.hkE2eReplacedScenes.length");
  const surviving = await survivingScenes();
  const growthKiB = Math.min(...late) - Math.min(...early);
  const perSwitch = growthKiB / (lateWindow.at(-1) - earlyWindow.at(-1));
  console.log(
    `web process collected resident size (MiB): after switches ${earlyWindow.join(",")}: ` +
      `${early.map(mib).join(" ")}; after ${lateWindow.join(",")}: ${late.map(mib).join(" ")}; ` +
      `growth ${mib(perSwitch)} MiB a switch; replaced scenes still reachable: ${surviving} of ${replaced}; ` +
      `renderer after the first: ${JSON.stringify(firstGpu)}, after ${switches}: ${JSON.stringify(lastGpu)}`,
  );
  assert.deepEqual(
    { geometries: lastGpu.geometries, textures: lastGpu.textures },
    { geometries: firstGpu.geometries, textures: firstGpu.textures },
  );
  assert.ok(surviving <= survivorsAllowed, `${surviving} of ${replaced} replaced model scenes are still reachable`);
  assert.ok(
    perSwitch <= boundKiBPerSwitch,
    `the collected resident size grew by ${mib(perSwitch)} MiB a switch (bound ${mib(boundKiBPerSwitch)})`,
  );
});
