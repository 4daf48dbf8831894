import { afterEach, describe, expect, it } from "vitest";

import {
  callBackend,
  desktopRuntimeMissingText,
  hasDesktopRuntime,
  scriptInterfaceMissingText,
} from "../src/bridge";
import { installFakeShell, removeFakeShell } from "./fake_shell";

// The internal bridge as the shell registers it: one JSON text in, one JSON text out.
function installInternalBridge(answer: (message: { cmd: string; args: unknown }) => string) {
  const sent: string[] = [];
  window.webkit = {
    messageHandlers: {
      hearthkin: {
        postMessage: async (message: string) => {
          sent.push(message);
          return answer(JSON.parse(message));
        },
      },
    },
  };
  return sent;
}

afterEach(() => {
  removeFakeShell();
  delete window.webkit;
});

describe("desktop runtime", () => {
  it("is found through the script interface or the internal bridge alone", () => {
    expect(hasDesktopRuntime()).toBe(false);
    installFakeShell();
    expect(hasDesktopRuntime()).toBe(true);
    removeFakeShell();
    installInternalBridge(() => '{"ok":null}');
    expect(hasDesktopRuntime()).toBe(true);
  });

  it("fails every call at once outside the program", async () => {
    await expect(callBackend("get_config")).rejects.toThrow(desktopRuntimeMissingText);
  });

  it("never reads the internal bridge itself: without the script interface a call fails", async () => {
    const sent = installInternalBridge(() => '{"ok":{"provider":"open_ai"}}');
    await expect(callBackend("get_config")).rejects.toThrow(scriptInterfaceMissingText);
    expect(sent).toEqual([]);
  });

  it("takes only the page's commands, each with its own arguments, and types its answer", async () => {
    const fake = installFakeShell({
      send_text_message: ({ text }) => ({ assistant_text: `re: ${text}` }),
    });
    const reply = await callBackend("send_text_message", { text: "やあ" });
    expect(reply.assistant_text).toBe("re: やあ");
    // @ts-expect-error: a chat turn needs its text
    await callBackend("send_text_message", {});
    // @ts-expect-error: a command without arguments takes none
    await callBackend("proxy_validate_stored", { extra: 1 }).catch(() => undefined);
    expect(fake.calls.map((call) => call.args)).toEqual([{ text: "やあ" }, {}, { extra: 1 }]);
  });

  it("prefers the script interface and passes its rejection through unchanged", async () => {
    installFakeShell({ get_config: () => ({ from: "interface" }) });
    installInternalBridge(() => '{"ok":"bridge"}');
    await expect(callBackend("get_config")).resolves.toEqual({ from: "interface" });
    // @ts-expect-error: not a command of the page
    await expect(callBackend("nope")).rejects.toBe("Command nope not found");
  });
});
