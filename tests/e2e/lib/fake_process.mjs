// A fake service built beside the program, run as a process of its own: its port from the
// first line of its output, then one "METHOD PATH" line per request (and whatever else the
// fake prints).

import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { e2e } from "./env.mjs";
import { waitFor } from "./wait.mjs";

export class FakeProcess {
  constructor(child) {
    this.child = child;
    this.output = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      this.output += chunk;
    });
  }

  // `target` is the build target under tests/fakes/, `label` names it in failures.
  static async startFake(target, label) {
    const binary = path.join(path.dirname(e2e.binary), "tests/fakes", target);
    if (!fs.existsSync(binary)) {
      throw new Error(`no ${label} at ${binary}: build the ${target} target`);
    }
    const fake = new this(spawn(binary, [], { stdio: ["ignore", "pipe", "inherit"] }));
    const port = await waitFor(`the ${label}'s port`, () => /^(\d+)\n/.exec(fake.output)?.[1]);
    fake.baseUrl = `http://127.0.0.1:${port}`;
    return fake;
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
