// The replies can be read past the avatar: the chat log lies under the avatar's canvas, so a
// bubble is hidden wherever the avatar is drawn. For each of the two default avatars, after
// three short replies, a screenshot with the avatar shown is compared with one where the page's
// own toggle hides it: the share of each reply's ink that the avatar hides, and the share of
// the window it covers. The page's clock stands still while the screenshots are taken, so the
// avatar's pose is the same in every one of them.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  bubbles,
  installProbes,
  probe,
  startSignedIn,
  typeAndSend,
  waitForStartUp,
  writeConversationConfig,
} from "./lib/conversation_page.mjs";
import { FakeServices } from "./lib/fake_services.mjs";
import { delay, waitFor } from "./lib/wait.mjs";
import { settledWindowShot, tool } from "./lib/x11.mjs";

// At most this share of each reply's ink may lie under the avatar, and at most this share of
// the window may the avatar cover.
const maxHiddenInk = 0.4;
const maxCover = 0.3;

// Short replies, 12 to 20 characters, and what the user says before each.
const turns = [
  { say: "おはよう", reply: "おはよう！今日もいっしょにがんばろうね。" },
  { say: "今日は何しようかな", reply: "お散歩なんてどうかな？楽しそう！" },
  { say: "ありがとう", reply: "どういたしまして、なのだ！" },
];

// A pixel differs when a channel does by this much: text ink against the bubble behind it,
// and the avatar against what lies behind it.
const level = 24;
// The marker in the window's top left corner that tells which rendering a screenshot shows.
const marker = {
  size: 6,
  colors: { shown: [0, 200, 0], hidden: [0, 0, 200], "hidden-blank": [200, 0, 0], "shown-blank": [200, 200, 0] },
};
// A sixth of a second of tone at the fake engine's 24 kHz, 16-bit mono: the speech is over soon.
const shortWave = 44 + 4000 * 2;

let services;
let session;
let config;

before(async () => {
  services = await FakeServices.start();
  config = writeConversationConfig(services);
  session = await startSignedIn(services, config);
  await services.waveBytes(shortWave);
});

after(async () => {
  await session?.end();
  await services?.stop();
});

const snapshot = () => session.run("return window.hearthkinViewer.snapshot()");

function frames(n) {
  return session.settle(`new Promise((done) => {
    let count = 0;
    const step = () => (++count >= ${n} ? done(count) : requestAnimationFrame(step));
    requestAnimationFrame(step);
  })`);
}

// The rendering a screenshot is to show: the avatar shown or hidden by the page's own toggle,
// with the texts or with every text made transparent ("-blank"), which tells the texts' ink
// from the bubbles, and the avatar from the bubbles without the texts in between.
async function setRendering(which) {
  const wantShown = which.startsWith("shown");
  const shown = await session.run("return !document.querySelector('main.app').classList.contains('hide-vrm')");
  if (shown !== wantShown) {
    await session.click("#model-toggle-btn");
    const pressed = await session.run("return document.getElementById('model-toggle-btn').getAttribute('aria-pressed')");
    assert.equal(pressed, String(wantShown), "the toggle's state");
  }
  await session.settle(
    `(() => {
      const [which, m] = [arguments[0], arguments[1]];
      let style = document.getElementById("e2e-legibility-style");
      if (!style) {
        style = document.createElement("style");
        style.id = "e2e-legibility-style";
        document.head.append(style);
        const mark = document.createElement("div");
        mark.id = "e2e-legibility-marker";
        document.body.append(mark);
      }
      const rgb = (c) => "rgb(" + c.join(",") + ")";
      style.textContent = "#e2e-legibility-marker { position: fixed; left: 0; top: 0; width: " + m.size + "px; height: " +
        m.size + "px; z-index: 2147483647; pointer-events: none; background: " + rgb(m.colors[which]) + "; } " +
        (which.endsWith("-blank") ? "*, *::placeholder { color: transparent !important; -webkit-text-fill-color: transparent !important; }" : "");
      if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
      return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
    })()`,
    which,
    marker,
  );
}

// A screenshot that shows the rendering asked for and stays the same in the next one.
async function settledShot(name, which) {
  await setRendering(which);
  const shot = await settledWindowShot(name, marker.colors[which]);
  const { box } = shot;
  // Only the window is kept, to be looked at.
  await tool("convert", [shot.file, "-crop", `${box.width}x${box.height}+${box.x}+${box.y}`, "+repage", shot.file]);
  return shot;
}

const differs = (a, b, i) =>
  Math.max(Math.abs(a[i] - b[i]), Math.abs(a[i + 1] - b[i + 1]), Math.abs(a[i + 2] - b[i + 2])) >= level;

// The boxes of each reply's lines of text, in the window's CSS pixels.
const layout = `
  const lines = (el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    return [...range.getClientRects()].filter((r) => r.width > 0).map((r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom }));
  };
  const replies = [...document.querySelectorAll("#chat-log > .msg.assistant")].map((el) => ({ text: el.textContent, boxes: lines(el) }));
  return { replies, dpr: window.devicePixelRatio };
`;

function eachPixel(box, rect, visit) {
  const x0 = Math.max(0, Math.floor(rect.left));
  const x1 = Math.min(box.width, Math.ceil(rect.right));
  const y0 = Math.max(0, Math.floor(rect.top));
  const y1 = Math.min(box.height, Math.ceil(rect.bottom));
  for (let y = y0; y < y1; y += 1) {
    for (let x = x0; x < x1; x += 1) {
      visit(3 * (y * box.width + x));
    }
  }
}

// Shows the three replies and measures them against the avatar on show; `name` prefixes the
// screenshots' files.
async function measure(name) {
  await installProbes(session);
  for (const turn of turns) {
    // The send button takes a message again once the last reply has been spoken.
    await waitFor("the send button to be enabled", () => session.run("return !document.getElementById('send-btn').disabled"), {
      timeoutMs: 20000,
    });
    await services.chatReply(turn.reply);
    await typeAndSend(session, turn.say);
    await waitFor(`the reply "${turn.reply}"`, async () => (await bubbles(session)).includes(`assistant: ${turn.reply}`), {
      timeoutMs: 20000,
    });
  }
  // Its speech played out, the avatar back at rest; then the clock stands still.
  const starts = await waitFor("every reply to be spoken", async () => {
    const started = (await probe(session)).starts;
    return started.length >= turns.length ? started : null;
  });
  const last = starts[starts.length - 1];
  const restAt = last.t + (last.duration ?? 0) * 1000 + 1500;
  await delay(Math.max(0, restAt - Date.now()));
  await session.run("window.hkFrozenNow = performance.now(); performance.now = () => window.hkFrozenNow; return true");
  await frames(3);
  try {
    const { replies, dpr } = await session.run(layout);
    assert.equal(dpr, 1);
    assert.deepEqual(replies.map((r) => r.text), turns.map((t) => t.reply));
    const shown = await settledShot(`${name}-shown`, "shown");
    const hidden = await settledShot(`${name}-hidden`, "hidden");
    const blank = await settledShot(`${name}-hidden-no-text`, "hidden-blank");
    const shownBlank = await settledShot(`${name}-shown-no-text`, "shown-blank");
    const box = shown.box;
    // Where the avatar is drawn: what changes when it is hidden, with the texts or without them.
    const avatarAt = new Uint8Array(box.width * box.height);
    for (let p = 0; p < avatarAt.length; p += 1) {
      const x = p % box.width;
      const y = Math.floor(p / box.width);
      const onMarker = x < marker.size && y < marker.size;
      if (!onMarker && (differs(shown.pixels, hidden.pixels, 3 * p) || differs(shownBlank.pixels, blank.pixels, 3 * p))) avatarAt[p] = 1;
    }

    const figures = replies.map((reply) => {
      let ink = 0;
      let covered = 0;
      for (const rect of reply.boxes) {
        eachPixel(box, rect, (i) => {
          if (differs(hidden.pixels, blank.pixels, i)) {
            ink += 1;
            covered += avatarAt[i / 3];
          }
        });
      }
      const top = Math.round(Math.min(...reply.boxes.map((b) => b.top)));
      const right = Math.round(Math.max(...reply.boxes.map((b) => b.right)));
      return { text: reply.text, ink, hidden: covered / Math.max(1, ink), at: `${Math.round(reply.boxes[0].left)}..${right} x ${top}` };
    });

    // It shows through the composer's and the icons' translucent backgrounds too.
    const avatar = avatarAt.reduce((sum, v) => sum + v, 0);
    const cover = avatar / (box.width * box.height);
    return { figures, cover };
  } finally {
    await session.run("document.getElementById('e2e-legibility-style')?.remove(); document.getElementById('e2e-legibility-marker')?.remove(); delete performance.now; return true");
  }
}

function report(name, result) {
  const lines = result.figures.map((f) => `  ${(100 * f.hidden).toFixed(1)} % of ${f.ink} ink pixels hidden (text at ${f.at}): ${f.text}`);
  process.stdout.write(`# ${name}: the avatar covers ${(100 * result.cover).toFixed(1)} % of the window\n${lines.map((l) => `#${l}`).join("\n")}\n`);
}

function check(name, result) {
  report(name, result);
  for (const f of result.figures) {
    // Each reply is drawn and measured: a bubble without ink would pass for a readable one.
    assert.ok(f.ink > 300, `${name}: only ${f.ink} ink pixels found for "${f.text}"`);
    assert.ok(f.hidden <= maxHiddenInk, `${name}: ${(100 * f.hidden).toFixed(1)} % of "${f.text}" is hidden by the avatar`);
  }
  // The avatar is on show at all: a window without it would pass too.
  assert.ok(result.cover > 0.05, `${name}: the avatar covers only ${(100 * result.cover).toFixed(1)} % of the window`);
  assert.ok(result.cover <= maxCover, `${name}: the avatar covers ${(100 * result.cover).toFixed(1)} % of the window`);
}

async function freshPage() {
  await session.call("POST", "/refresh", {});
  await waitForStartUp(session, config);
  await waitFor("the default avatar on show", async () => {
    const shown = await snapshot();
    return shown.model === "vrm" && shown.vrmVersion === "0" && !shown.isCustomModel;
  }, { timeoutMs: 30000 });
}

describe("the replies past the default avatars", () => {
  test("the VRM 0.x default avatar hides at most 40 % of each reply and covers at most 30 % of the window", async () => {
    await freshPage();
    check("model.vrm", await measure("legibility-model"));
  });

  test("the VRM 1.0 fallback avatar hides at most 40 % of each reply and covers at most 30 % of the window", async () => {
    await freshPage();
    // The default search finds no "/model.vrm" and takes the fallback, framed the same way.
    await session.run(`
      window.hkRealFetch = window.fetch;
      window.fetch = (input, init) => {
        const url = new URL(String(input instanceof Request ? input.url : input), location.href);
        return url.pathname === "/model.vrm"
          ? Promise.resolve(new Response("", { status: 404, statusText: "Not Found" }))
          : window.hkRealFetch(input, init);
      };
      return true;`);
    try {
      const answer = await session.settle("window.hearthkinViewer.handle.loadDefaultModel()");
      assert.equal(answer.ok, true, answer.error);
    } finally {
      await session.run("window.fetch = window.hkRealFetch; return true");
    }
    const shown = await snapshot();
    assert.equal(shown.vrmVersion, "1");
    assert.equal(shown.isCustomModel, false);
    assert.equal(shown.relaxPose, true);
    await frames(5);
    check("ai.vrm", await measure("legibility-ai"));
  });
});
