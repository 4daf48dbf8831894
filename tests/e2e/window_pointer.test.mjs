// The real page in the real window under real pointer input: the right button never starts
// the page again, text fields keep their editing menu, and a double press on the drag strip
// maximises and restores the window.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { bubbles, startSignedIn, typeAndSend, writeConversationConfig } from "./lib/conversation_page.mjs";
import { FakeServices } from "./lib/fake_services.mjs";
import { waitFor } from "./lib/wait.mjs";
import { geometry, programWindow, tool, wmState } from "./lib/x11.mjs";

let services;
let session;
let windowId;

before(async () => {
  services = await FakeServices.start();
  const config = writeConversationConfig(services);
  session = await startSignedIn(services, config);
  windowId = await programWindow();
  await services.chatReply("はーい、聞こえてるのだ。");
  await typeAndSend(session, "もしもし");
  await waitFor("the reply bubble", async () => (await bubbles(session)).includes("assistant: はーい、聞こえてるのだ。"), {
    timeoutMs: 20000,
  });
});

after(async () => {
  await session?.end();
  await services?.stop();
});

// The program's windows on show: the main one, and those of a menu while one is open.
async function shownWindows() {
  const out = await tool("xdotool", ["search", "--onlyvisible", "--name", "^Hearthkin$"]).catch(() => "");
  return out.split("\n").filter(Boolean).length;
}

async function at(x, y) {
  const box = await geometry(windowId);
  return [String(box.x + Math.round(x)), String(box.y + Math.round(y))];
}

async function centreOf(selector) {
  const r = await session.rect(selector);
  return at(r.x + Math.min(20, r.width / 2), r.y + r.height / 2);
}

describe("the right button", () => {
  test("a right press on the avatar, moved 80 pixels and released, leaves the page as it was", async () => {
    await session.run("window.e2eSamePage = true; return true");
    const before = await bubbles(session);
    const start = await geometry(windowId);
    const [x, y] = await at(190, 250);
    await tool("xdotool", ["mousemove", "--sync", x, y, "mousedown", "3"]);
    try {
      for (let step = 1; step <= 8; step += 1) {
        await tool("xdotool", ["mousemove", "--sync", x, String(Number(y) + step * 10)]);
      }
    } finally {
      await tool("xdotool", ["mouseup", "3"]);
    }
    // Another right press on the avatar, held still: no menu opens either.
    await tool("xdotool", ["mousemove", "--sync", x, y, "click", "3"]);
    assert.equal(await session.run("return window.e2eSamePage === true"), true, "the page was started again");
    assert.deepEqual(await bubbles(session), before);
    assert.equal(await shownWindows(), 1, "a menu is open over the avatar");
    assert.deepEqual(await geometry(windowId), start);
  });

  // Each field is right-clicked; the menu that opens shows as more windows of the program.
  for (const { field, open } of [
    { field: "#text-input", open: null },
    { field: "#auth-email", open: "#account-btn" },
    { field: "#personality-custom", open: "#settings-btn" },
  ]) {
    test(`${field} keeps its editing menu, and it closes with Escape`, async () => {
      if (open) {
        await session.click(open);
      }
      if (field === "#personality-custom") {
        await session.click('#personality-select option[value="custom"]');
      }
      await session.run("document.querySelector(arguments[0]).scrollIntoView({ block: 'center' }); return true", field);
      const [x, y] = await centreOf(field);
      await tool("xdotool", ["mousemove", "--sync", x, y, "click", "3"]);
      await waitFor(`the menu of ${field}`, async () => (await shownWindows()) > 1);
      await tool("xdotool", ["key", "Escape"]);
      await waitFor("the menu to close", async () => (await shownWindows()) === 1);
      assert.equal(await session.run("return window.e2eSamePage === true"), true);
      if (open) {
        await session.run(
          "for (const id of ['auth-close', 'settings-close']) { const b = document.getElementById(id); if (b.offsetParent) b.click(); } return true",
        );
      }
    });
  }
});

describe("a double press on the drag strip", () => {
  const maximised = async () => {
    const state = await wmState(windowId);
    return state.includes("_NET_WM_STATE_MAXIMIZED_VERT") && state.includes("_NET_WM_STATE_MAXIMIZED_HORZ");
  };

  // A held double press lets the first press start a window move; a quick one ends each
  // press before the program has seen it.
  for (const { name, presses } of [
    { name: "held", presses: ["mousedown", "1", "sleep", "0.08", "mouseup", "1", "sleep", "0.1", "mousedown", "1", "sleep", "0.08", "mouseup", "1"] },
    { name: "quick", presses: ["click", "--repeat", "2", "--delay", "120", "1"] },
  ]) {
    test(`a ${name} double press maximises the window, and another restores it`, async () => {
      const start = await geometry(windowId);
      assert.equal(await maximised(), false);
      const strip = await session.rect(".window-drag-handle");
      await tool("xdotool", ["mousemove", "--sync", ...(await at(strip.x + strip.width / 2, strip.y + strip.height / 2)), ...presses]);
      await waitFor("the window to be maximised", maximised);
      const big = await geometry(windowId);
      assert.ok(big.width > start.width && big.height > start.height);
      await waitFor("the page to fill the window", async () =>
        (await session.run("return window.innerWidth")) === big.width,
      );
      const again = await session.rect(".window-drag-handle");
      await tool("xdotool", ["mousemove", "--sync", ...(await at(again.x + again.width / 2, again.y + again.height / 2)), ...presses]);
      await waitFor("the window to be restored", async () => !(await maximised()));
      await waitFor("its size to come back", async () => {
        const back = await geometry(windowId);
        return back.width === start.width && back.height === start.height;
      });
      assert.equal(await session.run("return window.e2eSamePage === true"), true);
    });
  }
});
