// The display as a user sees it: windows, their properties, screenshots and pixels.

import { execFile } from "node:child_process";
import { promisify } from "node:util";
import path from "node:path";

import { e2e } from "./env.mjs";
import { waitFor } from "./wait.mjs";

const run = promisify(execFile);

export async function tool(command, args) {
  const { stdout } = await run(command, args, { env: process.env, maxBuffer: 16 * 1024 * 1024 });
  return stdout;
}

// The mapped window titled exactly "Hearthkin".
export async function programWindow() {
  return waitFor("the Hearthkin window to be mapped", async () => {
    const out = await tool("xdotool", ["search", "--onlyvisible", "--name", "^Hearthkin$"]).catch(
      () => "",
    );
    const ids = out.split("\n").filter(Boolean);
    return ids.length === 1 ? ids[0] : null;
  });
}

// The window's visible part: the X window less the margin its own shadow is drawn in.
export async function geometry(windowId) {
  const out = await tool("xwininfo", ["-id", windowId]);
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(out)[1]);
  const [left, right, top, bottom] = await frameExtents(windowId);
  return {
    x: field("Absolute upper-left X") + left,
    y: field("Absolute upper-left Y") + top,
    width: field("Width") - left - right,
    height: field("Height") - top - bottom,
    depth: field("Depth"),
  };
}

// Left, right, top and bottom of the shadow's margin; zeros when there is none.
export async function frameExtents(windowId) {
  const out = await property(windowId, "_GTK_FRAME_EXTENTS").catch(() => "");
  const match = /=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)/.exec(out);
  return match ? match.slice(1, 5).map(Number) : [0, 0, 0, 0];
}

export async function property(windowId, name) {
  return tool("xprop", ["-id", windowId, name]);
}

export async function wmState(windowId) {
  const out = await property(windowId, "_NET_WM_STATE");
  return out.includes("=") ? out.split("=")[1].split(",").map((s) => s.trim()).filter(Boolean) : [];
}

// Saves a screenshot of the whole display under the build's e2e folder.
export async function screenshot(name) {
  const file = path.join(e2e.screenshots, `${name}.png`);
  await tool("import", ["-window", "root", file]);
  return file;
}

export async function pixel(file, x, y) {
  const out = await tool("convert", [file, "-crop", `1x1+${x}+${y}`, "-depth", "8", "txt:-"]);
  const match = /\((\d+),(\d+),(\d+)/.exec(out.split("\n")[1] ?? "");
  if (!match) {
    throw new Error(`no pixel at ${x},${y}: ${out}`);
  }
  return match.slice(1, 4).map(Number);
}

// The darkest grey level (0 black .. 1 white) in a region of a screenshot: dark text there
// tells a sensitive control from a greyed-out one.
export async function darkestLevel(file, x, y, width, height) {
  const out = await tool("convert", [file, "-crop", `${width}x${height}+${x}+${y}`, "+repage", "-colorspace", "gray", "-format", "%[fx:minima.intensity]", "info:"]);
  return Number(out.trim());
}

// The window's part of a screenshot, as 8-bit RGB bytes row by row.
export async function windowPixels(file, box) {
  const { stdout } = await run(
    "convert",
    [file, "-crop", `${box.width}x${box.height}+${box.x}+${box.y}`, "+repage", "-depth", "8", "rgb:-"],
    { encoding: "buffer", maxBuffer: 64 * 1024 * 1024 },
  );
  return stdout;
}

// Moves the pointer away from the window, so that nothing is hovered, and makes the
// compositor redraw. Never to where the pointer is: such a move does not complete.
export async function moveAway() {
  const at = /x:(\d+) y:(\d+)/.exec(await tool("xdotool", ["getmouselocation"]));
  const x = at && at[1] === "1000" && at[2] === "740" ? 1001 : 1000;
  await tool("xdotool", ["mousemove", "--sync", String(x), "740"]);
}

// A screenshot of the window that shows the rendering whose marker (the window's pixel at 2, 2)
// has this colour, and stays the same in the next one: the compositor has caught up with the
// page. Answers the file, the window's pixels and its box.
export async function settledWindowShot(name, markerColor) {
  const box = await geometry(await programWindow());
  const want = markerColor.join();
  let previous = null;
  return waitFor(`a settled screenshot of ${name}`, async () => {
    await moveAway();
    const file = await screenshot(name);
    const pixels = await windowPixels(file, box);
    const at = 3 * (box.width * 2 + 2);
    if ([pixels[at], pixels[at + 1], pixels[at + 2]].join() !== want) {
      previous = null;
      return null;
    }
    const same = previous !== null && previous.equals(pixels);
    previous = pixels;
    return same ? { file, pixels, box } : null;
  }, { timeoutMs: 30000 });
}
