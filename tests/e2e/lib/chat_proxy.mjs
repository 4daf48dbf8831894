// The fake chat-proxy service as a process of its own (the fake_chat_proxy target of the
// build beside the program): its port from the first line of its output, and the codes it
// issues from the lines that follow.

import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { e2e } from "./env.mjs";
import { waitFor } from "./wait.mjs";

export class FakeChatProxy {
  constructor(child) {
    this.child = child;
    this.output = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      this.output += chunk;
    });
  }

  static async start() {
    const binary = path.join(path.dirname(e2e.binary), "tests/fakes/fake_chat_proxy");
    if (!fs.existsSync(binary)) {
      throw new Error(`no fake chat proxy at ${binary}: build the fake_chat_proxy target`);
    }
    const proxy = new FakeChatProxy(spawn(binary, [], { stdio: ["ignore", "pipe", "inherit"] }));
    const port = await waitFor("the fake chat proxy's port", () => /^(\d+)\n/.exec(proxy.output)?.[1]);
    proxy.baseUrl = `http://127.0.0.1:${port}`;
    return proxy;
  }

  // The code that /auth/request issued last for this address.
  async codeFor(email) {
    return waitFor(`a code for ${email}`, () => {
      const codes = [...this.output.matchAll(/^code (\S+) (\S+)$/gm)].filter((m) => m[1] === email);
      return codes.at(-1)?.[2];
    });
  }

  requests(requestPath) {
    return this.output.split("\n").filter((line) => line === `POST ${requestPath}`).length;
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) {
      return;
    }
    const exited = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.kill("SIGTERM");
    await exited;
  }
}
