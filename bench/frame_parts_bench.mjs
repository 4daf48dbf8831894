// What each part of the avatar on show costs per frame in the real window: the whole tree's
// CPU time per rendered frame with the model as it is, hidden, shrunk to a few pixels (the
// same vertices and triangles, almost no fragments), each mesh hidden in turn, and the
// double-sided materials drawn front faces only. Variants alternate within each round, so
// that a change in the machine's load spreads over all of them. Runs as a test file under
// the end-to-end harness (bench/frame_parts puts it there).

import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { processTree, treeCpuSeconds } from "./proc_figures.mjs";
import { openIdleWindow } from "./idle_window.mjs";
import { Session } from "./lib/webdriver.mjs";
import { delay } from "./lib/wait.mjs";

// The harness gives tests a clean environment: bench/frame_parts writes the settings beside it.
const settings = JSON.parse(fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), "frame_parts.json"), "utf8"));
const settleMs = 2000;
const sampleMs = settings.sampleMs;
const rounds = settings.rounds;

// Each variant is page script run against the model's root, and undone by "restore", which
// puts back every visibility, scale, position, culling flag, draw order and side that a variant
// changed.
const prelude = `
  const root = window.hearthkinViewer.modelRoot();
  const saved = (window.hkPartsSaved ??= { scale: root.scale.clone(), position: root.position.clone(), meshes: new Map() });
  const meshes = [];
  root.traverse((o) => o.isMesh && meshes.push(o));
  for (const m of meshes) if (!saved.meshes.has(m)) saved.meshes.set(m, { visible: m.visible, side: m.material.side, culled: m.frustumCulled, order: m.renderOrder });
  const restore = () => {
    root.visible = true;
    root.scale.copy(saved.scale);
    root.position.copy(saved.position);
    for (const [m, s] of saved.meshes) {
      m.visible = s.visible;
      m.frustumCulled = s.culled;
      m.renderOrder = s.order;
      m.material.side = s.side;
      m.material.needsUpdate = true;
    }
  };
  const named = (name) => meshes.filter((m) => m.name === name || m.parent?.name === name);
`;

const variants = [
  ["as shipped", "restore();"],
  ["model hidden", "restore(); root.visible = false;"],
  // Kept in view near the framing's aim point and never culled, so that every vertex is still
  // shaded and every triangle set up.
  [
    "shrunk to a few pixels",
    "restore(); root.scale.multiplyScalar(0.02); root.position.y += 0.9; for (const m of meshes) m.frustumCulled = false;",
  ],
  ["face hidden", "restore(); for (const m of named('Face')) m.visible = false;"],
  ["hair hidden", "restore(); for (const m of named('Hair')) m.visible = false;"],
  ["body hidden", "restore(); for (const m of named('Body')) m.visible = false;"],
  // Hair and cloth cover much of the skin: drawn first, they leave less of it to shade.
  [
    "hair and cloth first",
    "restore(); for (const m of meshes) m.renderOrder = ['Hair', 'Cloth'].includes(m.material.name) ? -1 : 0;",
  ],
  [
    "front faces only",
    "restore(); for (const m of meshes) { m.material.side = 0; m.material.needsUpdate = true; }",
  ],
];

const frameCount = (session) => session.run("return window.hearthkinViewer.snapshot().gpu.frames");

test("cost of each part of the avatar per frame", async () => {
  const session = await Session.start();
  try {
    const { programPid } = await openIdleWindow(session);
    await delay(5000);

    const processes = processTree(programPid);
    const samples = new Map(variants.map(([name]) => [name, []]));
    const drawn = new Map();
    for (let round = 0; round < rounds; round++) {
      // Each round starts from a different variant.
      const order = variants.map((_, i) => variants[(i + round) % variants.length]);
      for (const [name, script] of order) {
        await session.run(`${prelude}\n${script}`);
        await delay(settleMs);
        const cpuBefore = treeCpuSeconds(processes);
        const framesBefore = await frameCount(session);
        const started = process.hrtime.bigint();
        await delay(sampleMs);
        const frames = (await frameCount(session)) - framesBefore;
        const elapsed = Number(process.hrtime.bigint() - started) / 1e9;
        const cpu = treeCpuSeconds(processes) - cpuBefore;
        samples.get(name).push({ msPerFrame: (cpu / Math.max(1, frames)) * 1000, fps: frames / elapsed });
        const gpu = await session.run("return window.hearthkinViewer.snapshot().gpu");
        drawn.set(name, `${gpu.calls} calls, ${gpu.triangles} triangles`);
      }
    }
    await session.run(`${prelude}\nrestore();`);

    const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
    const lines = [`avatar parts, median of ${rounds} rounds of ${sampleMs / 1000} s each (whole process tree)`];
    const hidden = median(samples.get("model hidden").map((s) => s.msPerFrame));
    for (const [name] of variants) {
      const ms = median(samples.get(name).map((s) => s.msPerFrame));
      const fps = median(samples.get(name).map((s) => s.fps));
      lines.push(
        `  ${name.padEnd(24)} ${ms.toFixed(1).padStart(6)} ms per frame (${(ms - hidden).toFixed(1).padStart(5)} over hidden), ` +
          `${fps.toFixed(1).padStart(5)} fps, ${drawn.get(name)}`,
      );
    }
    console.log(lines.join("\n"));
  } finally {
    await session.end();
  }
});
