// The idle window that the frame benchmarks measure: the default avatar on show and the
// account dialog, which opens over it without stored credentials, closed.
import { waitFor } from "./lib/wait.mjs";
import { programWindow, tool } from "./lib/x11.mjs";

// Answers the program's window and process ids.
export async function openIdleWindow(session) {
  await session.waitForPage();
  const windowId = await programWindow();
  const programPid = Number((await tool("xdotool", ["getwindowpid", windowId])).trim());
  await waitFor(
    "the default avatar",
    async () => (await session.run("return window.hearthkinViewer?.snapshot().model")) === "vrm",
    { timeoutMs: 30000 },
  );
  await waitFor("the account dialog", () =>
    session.run("return !document.getElementById('auth-overlay').classList.contains('hidden')"),
  );
  await session.click("#auth-close");
  return { windowId, programPid };
}
