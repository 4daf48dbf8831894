// The page's only way to the program: the shell's script interface (window.hearthkin), or,
// when only the shell's internal bridge is there, its message handler.

export interface FileDialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
  filters?: FileDialogFilter[];
}

export interface MessageDialogOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
}

export interface ShellWindow {
  startDragging(): Promise<void>;
  close(): Promise<void>;
  setAlwaysOnTop(on: boolean): Promise<void>;
  setAlwaysOnBottom(on: boolean): Promise<void>;
  toggleMaximize(): Promise<void>;
}

export interface ShellDialog {
  open(options?: OpenDialogOptions): Promise<string | string[] | null>;
  message(text: string, options?: MessageDialogOptions): Promise<void>;
  confirm(text: string, options?: MessageDialogOptions): Promise<boolean>;
}

export interface ShellOpener {
  openUrl(url: string): Promise<void>;
}

export interface HearthkinShell {
  invoke(command: string, args?: unknown): Promise<unknown>;
  convertFileSrc(path: string): string;
  window: ShellWindow;
  dialog: ShellDialog;
  opener: ShellOpener;
}

interface BridgeHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    hearthkin?: HearthkinShell;
    webkit?: { messageHandlers?: { hearthkin?: BridgeHandler } };
  }
}

export const desktopRuntimeMissingText =
  "The desktop runtime is not available: this page talks to the program only inside its own " +
  "window. Start it with scripts/run (or build/hearthkin after scripts/build).";

function shellInterface(): HearthkinShell | undefined {
  const shell = window.hearthkin;
  return shell && typeof shell.invoke === "function" ? shell : undefined;
}

function bridgeHandler(): BridgeHandler | undefined {
  const handler = window.webkit?.messageHandlers?.hearthkin;
  return handler && typeof handler.postMessage === "function" ? handler : undefined;
}

export function hasDesktopRuntime(): boolean {
  return shellInterface() !== undefined || bridgeHandler() !== undefined;
}

// The wire form of the internal bridge: one JSON text out, one JSON text back holding either
// the answer under "ok" or the error text under "err".
async function invokeThroughBridge(handler: BridgeHandler, command: string, args: unknown) {
  const reply = await handler.postMessage(JSON.stringify({ kind: "invoke", cmd: command, args }));
  const answer = JSON.parse(String(reply)) as { ok?: unknown; err?: string };
  if (answer.err !== undefined) {
    throw answer.err;
  }
  return answer.ok;
}

// Resolves with the command's JSON value; rejects with its plain error text.
export async function callBackend<T = unknown>(command: string, args: object = {}): Promise<T> {
  const shell = shellInterface();
  if (shell) {
    return (await shell.invoke(command, args)) as T;
  }
  const handler = bridgeHandler();
  if (handler) {
    return (await invokeThroughBridge(handler, command, args)) as T;
  }
  throw new Error(desktopRuntimeMissingText);
}

function requireShell(): HearthkinShell {
  const shell = shellInterface();
  if (!shell) {
    throw new Error(desktopRuntimeMissingText);
  }
  return shell;
}

// The shell's own operations for the current window; each rejects on failure.
export const shellWindow = {
  startDragging: async () => requireShell().window.startDragging(),
  close: async () => requireShell().window.close(),
  setAlwaysOnTop: async (on: boolean) => requireShell().window.setAlwaysOnTop(on),
};

export const shellDialog = {
  open: async (options: OpenDialogOptions) => requireShell().dialog.open(options),
};

export const shellOpener = {
  openUrl: async (url: string) => requireShell().opener.openUrl(url),
};

export function localFileUrl(path: string): string {
  return requireShell().convertFileSrc(path);
}
