// The native dialogs the page reaches through the shell, and sound without a click.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { e2e } from "./lib/env.mjs";
import { Session } from "./lib/webdriver.mjs";
import { waitFor } from "./lib/wait.mjs";
import { darkestLevel, geometry, programWindow, screenshot, tool } from "./lib/x11.mjs";

let session;
let mainWindow;

async function visibleWindows(name) {
  const out = await tool("xdotool", ["search", "--onlyvisible", "--name", name]).catch(() => "");
  return out.split("\n").filter(Boolean);
}

// Waits for a window of that exact title other than the program's own to have the keyboard,
// and answers it; keys typed from then on go to it.
async function dialogWindow(title) {
  const id = await waitFor(`the dialog "${title}"`, async () =>
    (await visibleWindows(`^${title}$`)).find((candidate) => candidate !== mainWindow),
  );
  await waitFor(`the dialog "${title}" to have the focus`, async () => {
    await tool("xdotool", ["windowactivate", "--sync", id]).catch(() => {});
    return (await tool("xdotool", ["getactivewindow"])).trim() === id;
  });
  return id;
}

async function dialogGone(id) {
  await waitFor("the dialog to close", async () => !(await visibleWindows(".")).includes(id));
}

before(async () => {
  session = await Session.start();
  await session.waitForPage();
  mainWindow = await programWindow();
});

after(async () => {
  await session?.end();
});

describe("message and confirmation dialogs", () => {
  test("confirm answers the choice: OK is true, Escape is false", async () => {
    for (const [key, expected] of [["Return", true], ["Escape", false]]) {
      const answer = session.settle("hearthkin.dialog.confirm('続けますか?')");
      const id = await dialogWindow("Hearthkin");
      if (key === "Return") {
        await screenshot("confirm-dialog");
      }
      await tool("xdotool", ["key", key]);
      assert.deepEqual(await answer, { ok: true, value: expected });
      await dialogGone(id);
    }
  });

  test("the page's alert and confirm boxes become native dialogs", async () => {
    const alerted = session.settle("(window.alert('お知らせ'), 'returned at once')");
    assert.deepEqual(await alerted, { ok: true, value: "returned at once" });
    const alertId = await dialogWindow("Hearthkin");
    await tool("xdotool", ["key", "Return"]);
    await dialogGone(alertId);

    const confirmed = session.settle("window.confirm('はい?')");
    const confirmId = await dialogWindow("Hearthkin");
    await tool("xdotool", ["key", "Return"]);
    assert.deepEqual(await confirmed, { ok: true, value: true });
  });

  test("ill-typed dialog arguments are refused before a dialog opens", async () => {
    const answer = await session.settle("hearthkin.dialog.message(5)");
    assert.equal(answer.ok, false);
    assert.match(answer.error, /^invalid args `message` for command `dialog:message`: invalid type: integer `5`, expected a string$/);
    assert.deepEqual(await visibleWindows("^Hearthkin$"), [mainWindow]);
  });
});

describe("the file-open dialog", () => {
  const title = "VRM/FBXモデルを選択";
  const options = `{ title: ${JSON.stringify(title)}, multiple: false, filters: [{ name: "VRM/FBX", extensions: ["vrm", "fbx"] }, { name: "All files", extensions: ["*"] }] }`;

  test("answers the chosen path", async () => {
    const file = path.join(e2e.home, "models", "picked model.vrm");
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, "model");
    const answer = session.settle(`hearthkin.dialog.open(${options})`);
    const id = await dialogWindow(title);
    await screenshot("file-open-dialog");
    // The label of the chooser's Open button, in its lower right corner: grey until the
    // chooser has checked a chosen path, dark from then on; only then does Return accept.
    const box = await geometry(id);
    const label = [box.x + box.width - 75, box.y + box.height - 38, 50, 18];
    // Ctrl+L opens the chooser's location field.
    await tool("xdotool", ["key", "ctrl+l"]);
    await tool("xdotool", ["type", "--delay", "20", file]);
    await waitFor("the Open button to come alive", async () =>
      (await darkestLevel(await screenshot("file-open-typed"), ...label)) < 0.4,
    );
    await tool("xdotool", ["key", "Return"]);
    assert.deepEqual(await answer, { ok: true, value: file });
    await dialogGone(id);
  });

  test("answers null when cancelled", async () => {
    const answer = session.settle(`hearthkin.dialog.open(${options})`);
    const id = await dialogWindow(title);
    await tool("xdotool", ["windowactivate", "--sync", id]).catch(() => {});
    await tool("xdotool", ["key", "Escape"]);
    assert.deepEqual(await answer, { ok: true, value: null });
  });
});

describe("sound", () => {
  test("plays without a click", async () => {
    const answer = await session.settle(`(async () => {
      const rate = 8000, n = 800, view = new DataView(new ArrayBuffer(44 + n * 2));
      const text = (at, t) => [...t].forEach((c, i) => view.setUint8(at + i, c.charCodeAt(0)));
      text(0, "RIFF"); view.setUint32(4, 36 + n * 2, true); text(8, "WAVE"); text(12, "fmt ");
      view.setUint32(16, 16, true); view.setUint16(20, 1, true); view.setUint16(22, 1, true);
      view.setUint32(24, rate, true); view.setUint32(28, rate * 2, true); view.setUint16(32, 2, true);
      view.setUint16(34, 16, true); text(36, "data"); view.setUint32(40, n * 2, true);
      for (let i = 0; i < n; i++) view.setInt16(44 + i * 2, Math.round(8000 * Math.sin(i / 4)), true);
      const audio = new Audio(URL.createObjectURL(new Blob([view.buffer], { type: "audio/wav" })));
      await audio.play();
      const context = new AudioContext();
      await new Promise((resolve) => setTimeout(resolve, 200));
      return [audio.muted, context.state];
    })()`);
    assert.deepEqual(answer, { ok: true, value: [false, "running"] });
  });
});
