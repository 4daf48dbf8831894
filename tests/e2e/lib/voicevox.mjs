// The fake VOICEVOX engine as a process of its own (the fake_voicevox target of the build
// beside the program): its port from the first line of its output, then one line per request.

import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import { e2e } from "./env.mjs";
import { waitFor } from "./wait.mjs";

export class FakeVoicevox {
  constructor(child) {
    this.child = child;
    this.output = "";
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk) => {
      this.output += chunk;
    });
  }

  static async start() {
    const binary = path.join(path.dirname(e2e.binary), "tests/fakes/fake_voicevox");
    if (!fs.existsSync(binary)) {
      throw new Error(`no fake VOICEVOX engine at ${binary}: build the fake_voicevox target`);
    }
    const engine = new FakeVoicevox(spawn(binary, [], { stdio: ["ignore", "pipe", "inherit"] }));
    const port = await waitFor("the fake engine's port", () => /^(\d+)\n/.exec(engine.output)?.[1]);
    engine.baseUrl = `http://127.0.0.1:${port}`;
    return engine;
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
