// A stand-in for the program's script interface: commands answered by a table of handlers,
// every call recorded.

import type { HearthkinShell } from "../src/bridge";

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeShell {
  calls: { command: string; args: Record<string, unknown> }[];
  windowCalls: { operation: string; argument?: unknown }[];
  handlers: Record<string, CommandHandler>;
  dialogAnswer: () => Promise<string | string[] | null>;
}

export function installFakeShell(handlers: Record<string, CommandHandler> = {}): FakeShell {
  const fake: FakeShell = {
    calls: [],
    windowCalls: [],
    handlers,
    dialogAnswer: async () => null,
  };
  const shell: HearthkinShell = {
    invoke: async (command, args) => {
      const argObject = (args ?? {}) as Record<string, unknown>;
      // The program gets its own copy, as over the real bridge.
      fake.calls.push({ command, args: JSON.parse(JSON.stringify(argObject)) });
      const handler = fake.handlers[command];
      if (!handler) {
        throw `Command ${command} not found`;
      }
      return handler(argObject);
    },
    convertFileSrc: (path) => `hearthkin-file://localhost/${encodeURIComponent(path)}`,
    window: {
      startDragging: async () => void fake.windowCalls.push({ operation: "startDragging" }),
      close: async () => void fake.windowCalls.push({ operation: "close" }),
      setAlwaysOnTop: async (on) =>
        void fake.windowCalls.push({ operation: "setAlwaysOnTop", argument: on }),
      setAlwaysOnBottom: async (on) =>
        void fake.windowCalls.push({ operation: "setAlwaysOnBottom", argument: on }),
      toggleMaximize: async () => void fake.windowCalls.push({ operation: "toggleMaximize" }),
    },
    dialog: {
      open: async (options) => {
        fake.windowCalls.push({ operation: "open", argument: options });
        return fake.dialogAnswer();
      },
      message: async () => undefined,
      confirm: async () => true,
    },
    opener: {
      openUrl: async (url) => void fake.windowCalls.push({ operation: "openUrl", argument: url }),
    },
  };
  window.hearthkin = shell;
  return fake;
}

export function removeFakeShell(): void {
  delete window.hearthkin;
}

export function commandsCalled(fake: FakeShell): string[] {
  return fake.calls.map((call) => call.command);
}
