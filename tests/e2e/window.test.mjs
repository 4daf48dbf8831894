// The window as the user sees it, and the window commands as the page calls them.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { Session } from "./lib/webdriver.mjs";
import { waitFor } from "./lib/wait.mjs";
import { spawn } from "node:child_process";
import path from "node:path";

import { e2e } from "./lib/env.mjs";
import { frameExtents, geometry, pixel, programWindow, property, screenshot, tool, wmState } from "./lib/x11.mjs";

const magenta = [255, 0, 255];

let session;
let windowId;

before(async () => {
  session = await Session.start();
  await session.waitForStartup();
  windowId = await programWindow();
});

after(async () => {
  await session?.end();
});

describe("the window main", () => {
  test("opens at 380 x 520 without a frame, titled Hearthkin, in the task bar, with its icon", async () => {
    const box = await geometry(windowId);
    assert.equal(box.width, 380);
    assert.equal(box.height, 520);
    assert.equal(box.depth, 32, "an RGBA visual");
    assert.match(await property(windowId, "_NET_WM_NAME"), /= "Hearthkin"/);
    assert.match(await property(windowId, "_NET_FRAME_EXTENTS"), /= 0, 0, 0, 0/);
    assert.ok(!(await wmState(windowId)).includes("_NET_WM_STATE_SKIP_TASKBAR"));
    assert.match(await property(windowId, "_NET_WM_ICON"), /Icon \(32 x 32\)/);
    const inner = await session.run("return [window.innerWidth, window.innerHeight]");
    assert.deepEqual(inner, [380, 520]);
  });

  test("shows the window behind it wherever the page draws nothing", async () => {
    const box = await geometry(windowId);
    const send = await session.rect("#send-btn");
    // The page as it starts, for looking at: once its first frame is on screen the send
    // button covers the backdrop.
    await waitFor("the page's first frame on screen", async () => {
      const shot = await screenshot("page-at-start");
      const drawn = await pixel(shot, box.x + Math.round(send.x + send.width / 2), box.y + Math.round(send.y + 4));
      return drawn.join() !== magenta.join();
    });
    // Then a page of known content: one green square, nothing else drawn.
    await session.run(`document.body.innerHTML = '<div id="e2e-square" style="position:fixed;left:20px;top:40px;width:40px;height:40px;background:#00ff00"></div>';`);
    const file = await waitFor("the known page on screen", async () => {
      const shot = await screenshot("window-over-backdrop");
      return (await pixel(shot, box.x + 40, box.y + 60)).join() === "0,255,0" ? shot : null;
    });
    // Below the backdrop's own title bar, which shows through at the very top.
    for (const [x, y] of [[5, 30], [190, 120], [box.width - 3, 60], [30, 300], [190, 500], [box.width - 2, box.height - 2]]) {
      assert.deepEqual(await pixel(file, box.x + x, box.y + y), magenta, `empty area at ${x},${y}`);
    }
    await session.run("location.reload()");
    await session.waitForStartup();
  });

  test("draws a soft shadow round the page over a light backdrop, and lets the pointer through it", async () => {
    const [left, right, top, bottom] = await frameExtents(windowId);
    assert.ok(left > 4 && right > 4 && top > 4 && bottom > 4, `a margin for the shadow: ${[left, right, top, bottom]}`);
    // A light picture behind the window, for the shadow to fall on.
    const light = path.join(e2e.root, "light-backdrop.png");
    await tool("convert", ["-size", "700x800", "xc:#f0f0f0", light]);
    const behind = spawn("display", ["-geometry", "+0+0", "-title", "e2e light backdrop", light], { stdio: "ignore", env: process.env });
    try {
      await waitFor("the light backdrop", async () =>
        (await tool("xdotool", ["search", "--onlyvisible", "--name", "^e2e light backdrop$"]).catch(() => "")).trim() !== "",
      { timeoutMs: 60000 });
      await tool("xdotool", ["windowraise", windowId]);
      const box = await geometry(windowId);
      const middle = box.y + 260;
      // The compositor redraws on a pointer move; each one goes to another spot, as a move to
      // where the pointer already is never completes.
      let moves = 0;
      const shot = await waitFor("the window over the light backdrop", async () => {
        moves += 1;
        await tool("xdotool", ["mousemove", "--sync", String(box.x + box.width + 40), String(middle + (moves % 2))]);
        const file = await screenshot("window-shadow");
        const outside = await pixel(file, box.x - left + 2, middle);
        const atEdge = await pixel(file, box.x - 1, middle);
        return outside.join() === "240,240,240" && atEdge[0] < 230 ? file : null;
      }, { timeoutMs: 60000 });
      // Darkest at the page's edge, fading out to the bare backdrop at the margin's end.
      const level = async (x, y) => (await pixel(shot, x, y))[0];
      for (const [name, edge, step] of [
        ["left", [box.x - 1, middle], [-1, 0]],
        ["right", [box.x + box.width, middle], [1, 0]],
        ["below", [box.x + 190, box.y + box.height], [0, 1]],
      ]) {
        const levels = [];
        for (let i = 0; i < 10; i += 1) {
          levels.push(await level(edge[0] + step[0] * i, edge[1] + step[1] * i));
        }
        assert.ok(levels[0] < 225, `${name}: a shadow at the edge (${levels})`);
        assert.ok(levels.every((v, i) => i === 0 || v >= levels[i - 1]), `${name}: fading outwards (${levels})`);
      }
      // The pointer over the margin is over whatever is behind, not over the window.
      const under = async (x, y) =>
        /window:(\d+)/.exec(await tool("xdotool", ["mousemove", "--sync", String(x), String(y), "getmouselocation"]))[1];
      const overPage = await under(box.x + 4, middle);
      const overShadow = await under(box.x - 4, middle);
      assert.notEqual(overShadow, overPage);
      assert.equal(await under(box.x + 4, middle + 1), overPage);
    } finally {
      behind.kill();
    }
  });

  test("keeps its zoom when the zoom shortcuts are pressed", async () => {
    await tool("xdotool", ["windowactivate", "--sync", windowId]).catch(() => {});
    await tool("xdotool", ["key", "--window", windowId, "ctrl+plus", "ctrl+equal", "ctrl+minus"]);
    await session.run("return 0");
    assert.deepEqual(await session.run("return [window.innerWidth, window.devicePixelRatio]"), [380, 1]);
  });
});

describe("window placement", () => {
  test("set_always_on_top shows in the window manager's state and back", async () => {
    assert.deepEqual(await session.settle("hearthkin.invoke('set_always_on_top', { on: true })"), { ok: true, value: null });
    await waitFor("_NET_WM_STATE_ABOVE", async () => (await wmState(windowId)).includes("_NET_WM_STATE_ABOVE"));
    assert.deepEqual(await session.settle("hearthkin.invoke('set_always_on_top', { on: false })"), { ok: true, value: null });
    await waitFor("_NET_WM_STATE_ABOVE to go", async () => !(await wmState(windowId)).includes("_NET_WM_STATE_ABOVE"));
  });

  test("set_always_on_bottom is a command the permission set does not govern", async () => {
    assert.deepEqual(await session.settle("hearthkin.invoke('set_always_on_bottom', { on: true })"), { ok: true, value: null });
    await waitFor("_NET_WM_STATE_BELOW", async () => (await wmState(windowId)).includes("_NET_WM_STATE_BELOW"));
    await session.settle("hearthkin.invoke('set_always_on_bottom', { on: false })");
    await waitFor("_NET_WM_STATE_BELOW to go", async () => !(await wmState(windowId)).includes("_NET_WM_STATE_BELOW"));
  });

  test("a wrong-typed on is refused and changes nothing", async () => {
    const answer = await session.settle("hearthkin.invoke('set_always_on_top', { on: 'yes' })");
    assert.deepEqual(answer, {
      ok: false,
      error: 'invalid args `on` for command `set_always_on_top`: invalid type: string "yes", expected a boolean',
    });
    assert.ok(!(await wmState(windowId)).includes("_NET_WM_STATE_ABOVE"));
    const missing = await session.settle("hearthkin.invoke('set_always_on_top')");
    assert.equal(missing.error, "invalid args `on` for command `set_always_on_top`: command set_always_on_top missing required key on");
  });

  test("the shell's own always-on-top operation works the same way", async () => {
    assert.equal((await session.settle("hearthkin.window.setAlwaysOnTop(true)")).ok, true);
    await waitFor("_NET_WM_STATE_ABOVE", async () => (await wmState(windowId)).includes("_NET_WM_STATE_ABOVE"));
    await session.settle("hearthkin.window.setAlwaysOnTop(false)");
    await waitFor("_NET_WM_STATE_ABOVE to go", async () => !(await wmState(windowId)).includes("_NET_WM_STATE_ABOVE"));
  });
});

describe("the command bridge", () => {
  test("an unknown name, or one in other capitals, is answered with the not-found text", async () => {
    assert.deepEqual(await session.settle("hearthkin.invoke('x', {})"), { ok: false, error: "Command x not found" });
    assert.deepEqual(await session.settle("hearthkin.invoke('Set_Always_On_Top', { on: true })"), {
      ok: false,
      error: "Command Set_Always_On_Top not found",
    });
  });

  test("a raw-bytes call gets the bytes-payload text", async () => {
    const answer = await session.settle("hearthkin.invoke('set_always_on_top', new Uint8Array([1]))");
    assert.equal(
      answer.error,
      "invalid args `on` for command `set_always_on_top`: command set_always_on_top expected a value for key on but the IPC call used a bytes payload",
    );
  });

  test("the internal bridge alone answers in the same form", async () => {
    const reply = await session.settle(
      "window.webkit.messageHandlers.hearthkin.postMessage(JSON.stringify({ kind: 'invoke', cmd: 'nope', args: {} }))",
    );
    assert.deepEqual(JSON.parse(reply.value), { err: "Command nope not found" });
  });

  test("shell operations outside the permission set are refused", async () => {
    for (const call of ["hearthkin.window.setAlwaysOnBottom(true)", "window.webkit.messageHandlers.hearthkin.postMessage(JSON.stringify({ kind: 'op', op: 'window:set_size', args: {} })).then((r) => { const a = JSON.parse(r); if (a.err) throw a.err; })"]) {
      const answer = await session.settle(call);
      assert.equal(answer.ok, false, call);
      assert.match(answer.error, /^shell operation window:set_\w+ is not allowed on window main$/);
    }
    assert.ok(!(await wmState(windowId)).includes("_NET_WM_STATE_BELOW"));
  });
});

describe("drag regions", () => {
  // Elements of our own on top of whatever the page shows at the moment.
  async function addRegion(id, marker, top) {
    await session.run(
      `const el = document.createElement("div");
       el.id = arguments[0];
       el.setAttribute("data-hearthkin-drag-region", arguments[1]);
       el.style.cssText = "position:fixed;left:100px;width:180px;height:40px;z-index:100000;background:#2040ff;top:" + arguments[2] + "px";
       document.body.append(el);
       document.addEventListener("contextmenu", (e) => e.preventDefault());`,
      id,
      marker,
      top,
    );
  }

  async function press(button, x, y, dx, dy) {
    await tool("xdotool", ["mousemove", "--sync", String(x), String(y), "mousedown", String(button)]);
    try {
      await tool("xdotool", ["mousemove", "--sync", String(x + dx), String(y + dy)]);
    } finally {
      await tool("xdotool", ["mouseup", String(button)]);
    }
  }

  test("a secondary press, or a press on a region marked false, does not move the window", async () => {
    await addRegion("e2e-off", "false", 200);
    await addRegion("e2e-on", "", 100);
    const start = await geometry(windowId);
    await press(3, start.x + 190, start.y + 120, 50, 40);
    await press(1, start.x + 190, start.y + 220, 50, 40);
    assert.equal(await session.run("return 'still answering'"), "still answering");
    assert.deepEqual(await geometry(windowId), start);
  });

  test("a primary press on a marked element moves the window with the pointer", async () => {
    const start = await geometry(windowId);
    const x = start.x + 190;
    const y = start.y + 120;
    await tool("xdotool", ["mousemove", "--sync", String(x), String(y), "mousedown", "1"]);
    try {
      // The drag starts once the page has asked the shell for it; then the pointer leads.
      let step = 0;
      await waitFor("the window to follow the pointer", async () => {
        step += 10;
        await tool("xdotool", ["mousemove", String(x + step), String(y + step)]);
        const now = await geometry(windowId);
        return now.x !== start.x || now.y !== start.y;
      });
    } finally {
      await tool("xdotool", ["mouseup", "1"]);
    }
    await screenshot("window-after-drag");
  });

  // A real double press on an element of our own; the page's own strip is tested with the
  // rest of the page in window_pointer.test.mjs.
  test("the second press of a double press on a marked element toggles maximise", async () => {
    await session.run("document.body.innerHTML = ''");
    await addRegion("e2e-max", "", 100);
    const start = await geometry(windowId);
    const maximised = async () => {
      const state = await wmState(windowId);
      return state.includes("_NET_WM_STATE_MAXIMIZED_VERT") && state.includes("_NET_WM_STATE_MAXIMIZED_HORZ");
    };
    // Each pair at another spot, so that the engine counts no third and fourth press.
    const doublePress = async (dx) => {
      const box = await geometry(windowId);
      const r = await session.rect("#e2e-max");
      await tool("xdotool", [
        "mousemove", "--sync", String(box.x + Math.round(r.x + dx)), String(box.y + Math.round(r.y + 20)),
        "mousedown", "1", "sleep", "0.08", "mouseup", "1", "sleep", "0.1", "mousedown", "1", "sleep", "0.08", "mouseup", "1",
      ]);
    };
    await doublePress(20);
    await waitFor("the window to be maximised", maximised);
    const big = await geometry(windowId);
    assert.ok(big.width > start.width && big.height > start.height);
    await waitFor("the page to fill the window", async () => (await session.run("return window.innerWidth")) === big.width);
    await doublePress(120);
    await waitFor("the window to be restored", async () => !(await maximised()));
    await waitFor("its size to come back", async () => {
      const back = await geometry(windowId);
      return back.width === start.width && back.height === start.height;
    });
  });
});
