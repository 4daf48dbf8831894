// The shell's script interface in a document that has the internal bridge: the interface is the
// only reader of the bridge's wire form, so the page's calls are checked through it.

import { beforeAll, describe, expect, it } from "vitest";

import shellInterfaceSource from "../../src/shell/scripts/shell_interface.js?raw";
import { callBackend, hasDesktopRuntime } from "../src/bridge";

let answer: (message: { cmd: string; args: unknown }) => string = () => '{"ok":null}';
const sent: string[] = [];

beforeAll(() => {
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
  // As the shell does: before the page's own scripts, once per document.
  new Function(shellInterfaceSource)();
});

describe("the script interface over the internal bridge", () => {
  it("is what the page finds", () => {
    expect(window.hearthkin).toBeDefined();
    expect(hasDesktopRuntime()).toBe(true);
  });

  it("answers with the value or the plain error text", async () => {
    sent.length = 0;
    answer = ({ cmd }) =>
      cmd === "get_config" ? '{"ok":{"provider":"open_ai"}}' : `{"err":"Command ${cmd} not found"}`;
    await expect(callBackend("get_config")).resolves.toEqual({ provider: "open_ai" });
    // @ts-expect-error: not a command of the page
    await expect(callBackend("x", { a: 1 })).rejects.toBe("Command x not found");
    expect(JSON.parse(sent[1])).toEqual({ kind: "invoke", cmd: "x", args: { a: 1 } });
  });

  it("sends a command without arguments with an empty argument object", async () => {
    sent.length = 0;
    answer = () => '{"ok":true}';
    await expect(callBackend("proxy_validate_stored")).resolves.toBe(true);
    expect(JSON.parse(sent[0])).toEqual({ kind: "invoke", cmd: "proxy_validate_stored", args: {} });
  });
});
