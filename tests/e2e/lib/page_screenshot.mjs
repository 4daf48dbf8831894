// Screenshots of the display that show the page's current state: the page has drawn its
// frames, and the compositor has redrawn the window (a pointer move makes it do so).

import { waitFor } from "./wait.mjs";
import { geometry, pixel, programWindow, screenshot, tool } from "./x11.mjs";

const magenta = "255,0,255";
// Every move goes to another spot: a move to where the pointer already is never completes.
let moves = 0;

// `backdropAt` is true when the probe point, relative to the window, must show the backdrop
// (an idle window) and false when it must be covered (an open dialog).
export async function screenshotShowing(session, name, { probe = [3, 150], backdropAt }) {
  await session.settle("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))");
  const box = await geometry(await programWindow());
  return waitFor(`a screenshot of ${name}`, async () => {
    moves += 1;
    await tool("xdotool", ["mousemove", "--sync", String(1000 + (moves % 2)), "740"]);
    const file = await screenshot(name);
    const shown = (await pixel(file, box.x + probe[0], box.y + probe[1])).join() === magenta;
    return shown === backdropAt ? file : null;
  });
}
