// The avatar in the real window: the default avatar facing the camera and framed, and drawn
// again after a lost WebGL context comes back; the face changing with emotion, mouth and blink;
// the status texts; a model of the user's own picked through the file dialog, a glTF without
// VRM data, an ASCII FBX, and a stored model that has gone missing by the next start.
//
// The viewer exposes its handle and a read-only snapshot as window.hearthkinViewer only while
// WebDriver drives the page (navigator.webdriver).

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import { e2e } from "./lib/env.mjs";
import { Session } from "./lib/webdriver.mjs";
import { delay, waitFor } from "./lib/wait.mjs";
import { darkestLevel, geometry, pixel, programWindow, screenshot, tool } from "./lib/x11.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, "../..");
const models = path.join(e2e.home, "Models");
const userModel = path.join(models, "Mine.vrm");
const plainGltf = path.join(models, "plain.gltf");
const fbxModel = path.join(models, "Box.FBX");
const notVrmText = "VRMの読み込みに失敗しました（VRMとして解釈できない）";
const magenta = [255, 0, 255];
const runFile = promisify(execFile);

let session;
let windowBox;

const snapshot = () => session.run("return window.hearthkinViewer.snapshot()");
const stored = (key) => session.run("return localStorage.getItem(arguments[0])", key);
const statusBox = () =>
  session.run(`const box = document.getElementById("vrm-fallback");
    return { shown: getComputedStyle(box).display !== "none", text: box.innerText };`);

async function handleCall(expression) {
  const answer = await session.settle(`window.hearthkinViewer.handle.${expression}`);
  assert.equal(answer.ok, true, answer.error);
}

// Resolves after the page has drawn n more animation frames.
function frames(n) {
  return session.settle(`new Promise((done) => {
    let count = 0;
    const step = () => (++count >= ${n} ? done(count) : requestAnimationFrame(step));
    requestAnimationFrame(step);
  })`);
}

async function startProgram() {
  session = await Session.start();
  await session.waitForPage();
  windowBox = await geometry(await programWindow());
  await waitFor(
    "the viewer to show a model or a text",
    async () => {
      const shown = await session.run("return window.hearthkinViewer ? window.hearthkinViewer.snapshot().model : null");
      return shown !== null;
    },
    { timeoutMs: 30000 },
  );
  // Without stored credentials the account dialog opens over the avatar; close it.
  await waitFor("the account dialog", () =>
    session.run("return !document.getElementById('auth-overlay').classList.contains('hidden')"),
  );
  await session.click("#auth-close");
}

// The page's clock stands still: every frame then has dt 0 at the same t, so only what a
// test changes changes the picture. advanceClock moves it on by the given seconds.
async function freezeClock() {
  await session.run("window.hkFrozenNow = performance.now(); performance.now = () => window.hkFrozenNow;");
  await frames(3);
}

async function advanceClock(seconds) {
  await session.run(`window.hkFrozenNow += ${seconds * 1000};`);
  await frames(2);
}

async function releaseClock() {
  await session.run("delete performance.now;");
}

// The face, eyes to chin, around the head bone's point on the canvas, in display coordinates.
async function faceRegion() {
  const [x, y] = (await snapshot()).headOnCanvas;
  return { x: Math.round(windowBox.x + x - 90), y: Math.round(windowBox.y + y - 110), width: 180, height: 150 };
}

async function faceShot(name) {
  await frames(3);
  const whole = await screenshot(name);
  const region = await faceRegion();
  const face = path.join(e2e.screenshots, `${name}-face.png`);
  await tool("convert", [whole, "-crop", `${region.width}x${region.height}+${region.x}+${region.y}`, "+repage", face]);
  return face;
}

// How many pixels of two pictures differ by more than a little.
async function differingPixels(a, b) {
  try {
    const { stderr } = await runFile("compare", ["-metric", "AE", "-fuzz", "8%", a, b, "null:"]);
    return Number.parseFloat(stderr);
  } catch (error) {
    // compare exits with 1 when the pictures differ; the count is on stderr all the same.
    if (error.code === 1) {
      return Number.parseFloat(error.stderr);
    }
    throw error;
  }
}

before(async () => {
  fs.mkdirSync(models, { recursive: true });
  fs.copyFileSync(path.join(repo, "web/public/ai.vrm"), userModel);
  fs.copyFileSync(path.join(here, "fixtures/plain.gltf"), plainGltf);
  fs.copyFileSync(path.join(repo, "web/test/fixtures/box.fbx"), fbxModel);
  await startProgram();
});

after(async () => {
  await session?.end();
});

describe("the default avatar", () => {
  test("is the VRM 0.x avatar, turned by pi, in the relax pose, with flip on and arm relax 1 stored", async () => {
    const shown = await snapshot();
    assert.equal(shown.model, "vrm");
    assert.equal(shown.vrmVersion, "0");
    assert.ok(Math.abs(shown.turn - Math.PI) < 1e-9, `turn ${shown.turn}`);
    assert.equal(shown.relaxPose, true);
    assert.equal(shown.isCustomModel, false);
    assert.equal(await stored("perchling.model.flip"), "1");
    assert.equal(await stored("perchling.model.armRelax"), "1");
    assert.equal((await statusBox()).shown, false);
  });

  test("is framed straight in front of its head lowered by 8 % of its height", async () => {
    const { framingTarget: target, camera, bounds } = await snapshot();
    const [width, height, depth] = bounds;
    const distance = (Math.max(width, 0.65 * height, depth) / 2 / Math.tan(Math.PI / 12)) * 1.05;
    assert.ok(Math.abs(camera[0] - target[0]) < 1e-9 && Math.abs(camera[1] - target[1]) < 1e-9);
    // The box moves a little with the idle motion since the framing.
    assert.ok(Math.abs(camera[2] - target[2] - distance) / distance < 0.03, `${camera} ${target} ${bounds}`);
  });

  test("faces the camera in the transparent window, the status box hidden", async () => {
    await frames(5);
    const file = await screenshot("avatar-default");
    const [x, y] = (await snapshot()).headOnCanvas;
    // Just above the head bone lies the face: skin, not the hair at the back of the head.
    const [r, g, b] = await pixel(file, Math.round(windowBox.x + x), Math.round(windowBox.y + y - 10));
    assert.ok(r > 215 && g > 190 && b > 170, `face pixel ${[r, g, b]}`);
    // Around the avatar the window shows the desktop behind it.
    for (const [px, py] of [[8, 60], [windowBox.width - 8, 60]]) {
      assert.deepEqual(await pixel(file, windowBox.x + px, windowBox.y + py), magenta, `at ${px},${py}`);
    }
  });
});

describe("a lost WebGL context", () => {
  test("once restored, the avatar is read afresh and drawn as before", async () => {
    const restored = await session.settle(`new Promise((done) => {
      const canvas = document.getElementById("vrm-canvas");
      const lose = canvas.getContext("webgl2").getExtension("WEBGL_lose_context");
      canvas.addEventListener("webglcontextlost", () => setTimeout(() => lose.restoreContext(), 100), { once: true });
      canvas.addEventListener("webglcontextrestored", () => done(true), { once: true });
      lose.loseContext();
    })`);
    assert.equal(restored.ok, true, restored.error);
    await waitFor("the avatar back on show", async () => (await snapshot()).model === "vrm", { timeoutMs: 30000 });
    const shown = await snapshot();
    assert.equal(shown.vrmVersion, "0");
    assert.ok(Math.abs(shown.turn - Math.PI) < 1e-9, `turn ${shown.turn}`);
    assert.equal((await statusBox()).shown, false);
    await frames(5);
    const file = await screenshot("avatar-context-restored");
    const [x, y] = shown.headOnCanvas;
    const [r, g, b] = await pixel(file, Math.round(windowBox.x + x), Math.round(windowBox.y + y - 10));
    assert.ok(r > 215 && g > 190 && b > 170, `face pixel ${[r, g, b]}`);
  });
});

describe("the face", () => {
  before(freezeClock);
  after(async () => {
    await session.run(
      "const h = window.hearthkinViewer.handle; h.setEmotion('neutral'); h.setSpeaking(false); h.setMouth(0);",
    );
    await releaseClock();
  });

  test("stands still while the clock does", async () => {
    const first = await faceShot("face-still-1");
    const second = await faceShot("face-still-2");
    assert.ok((await differingPixels(first, second)) < 20);
  });

  test("shows happy, and returns to neutral", async () => {
    const neutral = await faceShot("face-neutral");
    await handleCall("setEmotion('happy')");
    const happy = await faceShot("face-happy");
    await handleCall("setEmotion('neutral')");
    const back = await faceShot("face-neutral-again");
    const changed = await differingPixels(neutral, happy);
    assert.ok(changed > 300, `happy changed ${changed} pixels`);
    assert.ok((await differingPixels(neutral, back)) < 20);
  });

  test("opens the mouth with the speech level", async () => {
    await handleCall("setSpeaking(true)");
    await handleCall("setMouth(0)");
    await frames(25);
    const quiet = await faceShot("face-mouth-floor");
    await handleCall("setMouth(1)");
    await frames(25);
    const open = await faceShot("face-mouth-open");
    const changed = await differingPixels(quiet, open);
    // The mouth is small in the window (the face is some 80 px wide), yet well above the few
    // pixels that two shots of a still face differ by.
    assert.ok(changed > 35, `the mouth changed ${changed} pixels`);
    await handleCall("setSpeaking(false)");
    await frames(25);
  });

  test("closes the eyes in a blink", async () => {
    // What 0.05 s of idle motion and hair swing alone change, then the same step with a blink.
    let idle = Infinity;
    let before = "";
    for (let attempt = 0; attempt < 3 && idle === Infinity; attempt += 1) {
      const start = await faceShot("face-eyes-open");
      await advanceClock(0.05);
      before = await faceShot("face-idle-step");
      if ((await snapshot()).blinking) {
        // A blink of its own came due: let it end and measure again.
        await advanceClock(0.2);
        continue;
      }
      idle = await differingPixels(start, before);
    }
    await session.run("window.hearthkinViewer.blinkNow()");
    // One frame of 0.05 s: the lids at 0.05 / 0.06 of closed.
    await advanceClock(0.05);
    const closing = await faceShot("face-blink");
    const blink = await differingPixels(before, closing);
    assert.ok(blink > 300 && blink > 3 * idle, `blink ${blink}, 0.05 s of idle motion ${idle}`);
    await advanceClock(0.05);
    await advanceClock(0.05);
    assert.equal((await snapshot()).blinking, false);
  });
});

describe("the status box", () => {
  test("shows the probe's notes when the default search finds no file", async () => {
    // Every candidate answers 404, as an origin without the avatar files would.
    await session.run(`
      window.hkRealFetch = window.fetch;
      window.fetch = (input, init) => {
        const url = String(input instanceof Request ? input.url : input);
        return /\\/(model|ai)\\.(vrm|fbx)(\\?|$)/.test(new URL(url, location.href).pathname + "?")
          ? Promise.resolve(new Response("", { status: 404, statusText: "Not Found" }))
          : window.hkRealFetch(input, init);
      };`);
    try {
      await handleCall("loadDefaultModel()");
    } finally {
      await session.run("window.fetch = window.hkRealFetch;");
    }
    const { shown, text } = await statusBox();
    assert.equal(shown, true);
    const lines = text.split("\n");
    assert.match(lines[0], /^VRM読み込みに失敗しました: .*404/);
    assert.equal(lines[1], "URL: /model.vrm");
    assert.equal(lines[2], "チェック結果: /model.vrm -> 404 / /ai.vrm -> 404 / /model.fbx -> 404 / /ai.fbx -> 404");
    // The avatar on show stays.
    assert.equal((await snapshot()).vrmVersion, "0");
    await frames(5);
    await screenshot("avatar-probe-notes");
    await handleCall("loadDefaultModel()");
    assert.equal((await statusBox()).shown, false);
  });
});

describe("a model of the user's own", () => {
  test("chosen in the file dialog under $HOME loads through the local-file scheme", async () => {
    await session.click("#settings-btn");
    await session.click("#model-file-choose");
    // The choose button keeps the page's focus while the dialog is up: a key that reaches the
    // page after the dialog has taken the path would press it and open the dialog again.
    await session.run("document.activeElement.blur()");
    const dialogs = async () =>
      (await tool("xdotool", ["search", "--onlyvisible", "--name", "^VRM/FBXモデルを選択$"]).catch(() => ""))
        .split("\n")
        .filter(Boolean);
    const chooser = await waitFor("the file dialog", async () => (await dialogs())[0]);
    const active = async () => (await tool("xdotool", ["getactivewindow"]).catch(() => "")).trim() === chooser;
    await waitFor("the file dialog to have the focus", async () => {
      await tool("xdotool", ["windowactivate", "--sync", chooser]).catch(() => "");
      return active();
    });
    // The label of the Open button, in the dialog's lower right corner: grey until the dialog
    // has checked the typed path, dark from then on; only then does Return accept.
    const box = await geometry(chooser);
    const label = [box.x + box.width - 75, box.y + box.height - 38, 50, 18];
    const pathTaken = async () => (await darkestLevel(await screenshot("avatar-file-dialog"), ...label)) < 0.4;
    // Ctrl+L shows the location field, or hides it when it is shown and has the focus: a path
    // typed again only after one that did not land (a key lost under load) may take two rounds.
    const typePath = async () => {
      await tool("xdotool", ["key", "--clearmodifiers", "ctrl+l"]);
      await tool("xdotool", ["key", "--clearmodifiers", "ctrl+a"]);
      await tool("xdotool", ["type", "--delay", "5", userModel]);
    };
    await typePath();
    let typedAt = Date.now();
    let pressedAt = 0;
    // Return only while the dialog has the focus and has checked the path, and again only once
    // the last one has had its time: the first may just close the field's completion list.
    await waitFor(
      "the file dialog to take the path",
      async () => {
        const shown = await dialogs();
        assert.ok(shown.every((id) => id === chooser), "the file dialog opened only once");
        if (shown.length === 0) {
          return true;
        }
        if (!(await active())) {
          await tool("xdotool", ["windowactivate", "--sync", chooser]).catch(() => "");
        } else if (await pathTaken()) {
          if (Date.now() - pressedAt > 2000) {
            await tool("xdotool", ["key", "Return"]);
            pressedAt = Date.now();
          }
        } else if (Date.now() - typedAt > 5000) {
          await typePath();
          typedAt = Date.now();
        }
        await delay(200);
        return false;
      },
      { timeoutMs: 60000 },
    );
    // The load marks itself as the user's own when it starts, while the default (VRM 0.x) is
    // still on show: wait for the picked VRM 1.0 model itself.
    const shown = await waitFor(
      "the user's model on show",
      async () => {
        const current = await snapshot();
        return current.isCustomModel && current.model === "vrm" && current.vrmVersion === "1" ? current : null;
      },
      { timeoutMs: 20000 },
    );
    assert.equal(shown.turn, 0, "a picked model starts unflipped");
    assert.equal(shown.autoArmActive, true);
    assert.equal(shown.relaxPose, false);
    assert.equal(await stored("perchling.model.customPath"), userModel);
    assert.equal(await stored("perchling.model.flip"), "0");
    assert.equal(await session.run("return document.getElementById('model-file-current').textContent"), "現在: Mine.vrm");
    assert.equal((await statusBox()).shown, false);
    await session.click("#settings-close");
    await frames(20);
    const file = await screenshot("avatar-user-model");
    const [x, y] = (await snapshot()).headOnCanvas;
    const [r, g, b] = await pixel(file, Math.round(windowBox.x + x), Math.round(windowBox.y + y - 10));
    assert.ok(r > 215 && g > 190 && b > 170, `the VRM 1.0 model faces the camera unturned: ${[r, g, b]}`);
  });

  test("a glTF file without VRM data shows the not-VRM text and keeps the model on show", async () => {
    const url = await session.run("return hearthkin.convertFileSrc(arguments[0])", plainGltf);
    await handleCall(`loadModel(${JSON.stringify(url)})`);
    assert.deepEqual(await statusBox(), { shown: true, text: notVrmText });
    const shown = await snapshot();
    assert.equal(shown.vrmVersion, "1");
    assert.equal(shown.isCustomModel, true);
    assert.equal(shown.autoArmActive, true);
    await frames(5);
    await screenshot("avatar-not-vrm");
  });

  test("a small ASCII FBX file loads and stands 1.6 tall", async () => {
    const url = await session.run("return hearthkin.convertFileSrc(arguments[0])", fbxModel);
    await handleCall(`loadModel(${JSON.stringify(url)})`);
    const shown = await snapshot();
    assert.equal(shown.model, "fbx");
    // The fixture box is 3.2 units tall.
    assert.ok(Math.abs(shown.scale - 0.5) < 1e-6, `scale ${shown.scale}`);
    assert.ok(Math.abs(shown.bounds[1] - 1.6) < 1e-6, `height ${shown.bounds[1]}`);
    assert.equal((await statusBox()).shown, false);
    await frames(5);
    await screenshot("avatar-fbx");
  });

  test("a stored model that has gone is forgotten at the next start and the default search runs", async () => {
    assert.equal(await stored("perchling.model.customPath"), userModel);
    fs.rmSync(userModel);
    await session.end();
    session = undefined;
    await startProgram();
    const shown = await waitFor("the default avatar", async () => {
      const current = await snapshot();
      return current.model === "vrm" && !current.isCustomModel ? current : null;
    });
    assert.equal(shown.vrmVersion, "0");
    assert.ok(Math.abs(shown.turn - Math.PI) < 1e-9);
    assert.equal(await stored("perchling.model.customPath"), null);
    assert.equal(await stored("perchling.model.flip"), "1");
    assert.equal(await stored("perchling.model.armRelax"), "1");
    assert.equal((await statusBox()).shown, false);
  });
});
