// The page's only way to the program: the shell's script interface (window.hearthkin). The
// interface alone turns a call into the bridge's messages and its answers back into values or
// rejections; the page never reads that wire form itself.

import type { CommandAnswer, CommandArgList, CommandName } from "./backend_commands";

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

// The shell puts its script interface into every document before any of the page's scripts,
// wherever it registers its bridge; a bridge without it is not one the page can talk through.
export const scriptInterfaceMissingText =
  "The program's script interface is missing from this document, so its commands cannot be called.";

// Resolves with the command's JSON value; rejects with its plain error text.
export async function callBackend<C extends CommandName>(
  command: C,
  ...args: CommandArgList<C>
): Promise<CommandAnswer<C>> {
  const shell = shellInterface();
  if (shell) {
    // The one place where the program's answer is taken to be what the command promises.
    return (await shell.invoke(command, args[0] ?? {})) as CommandAnswer<C>;
  }
  throw new Error(bridgeHandler() ? scriptInterfaceMissingText : desktopRuntimeMissingText);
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
