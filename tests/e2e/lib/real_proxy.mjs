// The real chat-proxy service (hearthkin-proxy, built beside the program) with what it talks
// to: an OpenAI-compatible fake upstream served here on 127.0.0.1, and a real SMTP server on
// loopback (tests/proxy/support/smtp_sink.py) that keeps each mail as a file.

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { e2e } from "./env.mjs";
import { waitFor } from "./wait.mjs";

// Chat completions and transcriptions, each call recorded.
export class FakeUpstream {
  static async start() {
    const upstream = new FakeUpstream();
    upstream.calls = [];
    upstream.chatReply = "本物のサービスから返事なのだ。";
    upstream.transcript = "こんにちは";
    upstream.server = http.createServer((req, res) => {
      const chunks = [];
      req.on("data", (c) => chunks.push(c));
      req.on("end", () => {
        const body = Buffer.concat(chunks);
        upstream.calls.push({ path: req.url, authorization: req.headers.authorization, contentType: req.headers["content-type"], body });
        if (req.url === "/v1/chat/completions") {
          res.writeHead(200, { "Content-Type": "application/json" });
          res.end(JSON.stringify({ id: "c", object: "chat.completion", choices: [{ index: 0, message: { role: "assistant", content: upstream.chatReply }, finish_reason: "stop" }] }));
        } else if (req.url === "/v1/audio/transcriptions") {
          res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" });
          res.end(`${upstream.transcript}\n`);
        } else {
          res.writeHead(404);
          res.end();
        }
      });
    });
    await new Promise((resolve) => upstream.server.listen(0, "127.0.0.1", resolve));
    upstream.baseUrl = `http://127.0.0.1:${upstream.server.address().port}/v1`;
    return upstream;
  }

  stop() {
    return new Promise((resolve) => this.server.close(resolve));
  }
}

async function freePort() {
  const server = http.createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return child.exitCode;
  }
  const exited = new Promise((resolve) => child.once("exit", (code) => resolve(code)));
  child.kill("SIGTERM");
  return exited;
}

export class SmtpSink {
  static async start() {
    const sink = new SmtpSink();
    sink.folder = fs.mkdtempSync(path.join(os.tmpdir(), "hearthkin-e2e-mail-"));
    sink.port = await freePort();
    const script = fileURLToPath(new URL("../../proxy/support/smtp_sink.py", import.meta.url));
    sink.child = spawn("/usr/bin/python3", [script, String(sink.port), sink.folder], { stdio: ["ignore", "pipe", "inherit"] });
    let output = "";
    sink.child.stdout.on("data", (chunk) => {
      output += chunk;
    });
    await waitFor("the SMTP server", () => output.includes("ready"));
    sink.url = `smtp://127.0.0.1:${sink.port}`;
    return sink;
  }

  // The code of the newest mail to the address.
  codeFor(email) {
    return waitFor(`a mail to ${email}`, () => {
      const files = fs.readdirSync(this.folder).filter((f) => f.endsWith(".eml")).sort();
      let code;
      for (const file of files) {
        const text = fs.readFileSync(path.join(this.folder, file), "utf8");
        const match = /registration code is (\d{6})/.exec(text);
        if (text.includes(`To: <${email}>`) && match) {
          code = match[1];
        }
      }
      return code;
    });
  }

  async stop() {
    await stopChild(this.child);
    fs.rmSync(this.folder, { recursive: true, force: true });
  }
}

export class RealProxy {
  static async start({ upstream, mail, dailyLimit = 100 }) {
    const binary = path.join(path.dirname(e2e.binary), "hearthkin-proxy");
    if (!fs.existsSync(binary)) {
      throw new Error(`no chat-proxy service at ${binary}: build the hearthkin-proxy target`);
    }
    const proxy = new RealProxy();
    proxy.dataHome = fs.mkdtempSync(path.join(os.tmpdir(), "hearthkin-e2e-proxy-"));
    const args = ["--listen", "127.0.0.1:0", "--upstream-url", upstream.baseUrl, "--upstream-key", "e2e-upstream-key", "--chat-model", "service-chat-model", "--transcription-model", "service-whisper", "--mail", mail.url, "--mail-from", "noreply@hearthkin.test", "--daily-limit", String(dailyLimit)];
    proxy.child = spawn(binary, args, {
      env: { PATH: process.env.PATH, HOME: proxy.dataHome, XDG_DATA_HOME: proxy.dataHome },
      stdio: ["ignore", "ignore", "pipe"],
    });
    proxy.log = "";
    proxy.child.stderr.setEncoding("utf8");
    proxy.child.stderr.on("data", (chunk) => {
      proxy.log += chunk;
    });
    const port = await waitFor("the chat-proxy service to listen", () => /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(proxy.log)?.[1]);
    proxy.baseUrl = `http://127.0.0.1:${port}`;
    return proxy;
  }

  async stop() {
    const code = await stopChild(this.child);
    fs.rmSync(this.dataHome, { recursive: true, force: true });
    return code;
  }
}
