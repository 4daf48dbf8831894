// The outside services of a conversation (tests/e2e/fakes/e2e_fake_services, built beside the
// program): the fake chat proxy and the fake VOICEVOX engine in one process, driven by one
// JSON command per line and answering each with one JSON line.

import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";

import { e2e } from "./env.mjs";

export class FakeServices {
  constructor(child) {
    this.child = child;
    this.waiting = [];
    this.lines = readline.createInterface({ input: child.stdout });
    this.lines.on("line", (line) => this.waiting.shift()?.(JSON.parse(line)));
  }

  static async start() {
    const binary = path.join(path.dirname(e2e.binary), "tests/e2e/e2e_fake_services");
    if (!fs.existsSync(binary)) {
      throw new Error(`no fake services at ${binary}: build the e2e_fake_services target`);
    }
    const services = new FakeServices(spawn(binary, [], { stdio: ["pipe", "pipe", "inherit"] }));
    const ports = await new Promise((resolve, reject) => {
      services.waiting.push(resolve);
      services.child.once("exit", (code) => reject(new Error(`e2e_fake_services exited with ${code}`)));
    });
    services.proxyUrl = `http://127.0.0.1:${ports.proxy}`;
    services.voicevoxUrl = `http://127.0.0.1:${ports.voicevox}`;
    return services;
  }

  async command(body) {
    const answer = await new Promise((resolve) => {
      this.waiting.push(resolve);
      this.child.stdin.write(`${JSON.stringify(body)}\n`);
    });
    if (!answer.ok) {
      throw new Error(`fake services refused ${JSON.stringify(body)}: ${answer.error}`);
    }
    return answer;
  }

  account(id, password) {
    return this.command({ cmd: "account", id, password });
  }

  chatReply(text) {
    return this.command({ cmd: "chat_reply", text });
  }

  transcript(text) {
    return this.command({ cmd: "transcript", text });
  }

  dailyLimit(chats) {
    return this.command({ cmd: "daily_limit", chats });
  }

  // A canned reply on one chat-proxy path; without a status the path answers normally again.
  proxyReply(requestPath, status, body) {
    return this.command(status === undefined ? { cmd: "proxy_reply", path: requestPath } : { cmd: "proxy_reply", path: requestPath, status, body });
  }

  hold(service, requestPath, ms) {
    return this.command({ cmd: "hold", service, path: requestPath, ms });
  }

  waveBytes(bytes) {
    return this.command({ cmd: "wave_bytes", bytes });
  }

  // {proxy: [...], voicevox: [...], default_audio_query}
  requests() {
    return this.command({ cmd: "requests" });
  }

  clear() {
    return this.command({ cmd: "clear" });
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) {
      return;
    }
    const exited = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.stdin.end();
    await exited;
  }
}
