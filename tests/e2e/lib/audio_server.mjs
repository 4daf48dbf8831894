// A real audio server for the microphone tests: PulseAudio on the harness's runtime folder with
// a null sink (the "room") and a capture source remapped from the room's monitor, so whatever
// plays into the room is what the microphone hears. A tone is played into the room by a
// low-latency client, as a real microphone delivers its samples in small steps.
//
// Pitfalls seen here: PulseAudio's sine source (module-sine-source) runs with a fixed latency
// of 2 s and posts blocks larger than the 200 ms buffer that GStreamer's pulsesrc asks for, so
// no sample ever reaches the web view; and a null sink without a low-latency client renders in
// 2 s steps, so a tone started just before a recording reached the microphone up to 1.7 s late
// and a two-second recording held as little as 0.3 s of it. A remapped monitor of a room that
// always has a low-latency client (silence while no tone plays) behaves like a microphone.

import { execFile, spawn } from "node:child_process";
import { promisify } from "node:util";

import { waitFor } from "./wait.mjs";

const run = promisify(execFile);
const room = "hk_e2e_room";
export const microphoneName = "hk-e2e-microphone";
const rate = 48000;
// A low-latency client playing raw mono samples into the room.
const playerArgs = ["--playback", `--device=${room}`, "--format=s16le", `--rate=${rate}`, "--channels=1", "--latency-msec=20"];

function pactl(...args) {
  return run("pactl", args, { env: process.env });
}

export class AudioServer {
  constructor(child) {
    this.child = child;
    this.stderr = "";
    child.stderr.setEncoding("utf8");
    child.stderr.on("data", (chunk) => {
      this.stderr = (this.stderr + chunk).slice(-4000);
    });
  }

  static async start() {
    const child = spawn(
      "pulseaudio",
      [
        "--daemonize=no",
        "-n",
        "--exit-idle-time=-1",
        "--log-target=stderr",
        "--load=module-native-protocol-unix",
        `--load=module-null-sink sink_name=${room}`,
        `--load=module-remap-source master=${room}.monitor source_name=hk_e2e_mic source_properties=device.description=${microphoneName}`,
      ],
      { env: process.env, stdio: ["ignore", "ignore", "pipe"], detached: true },
    );
    const server = new AudioServer(child);
    await waitFor("PulseAudio to answer", async () => {
      if (child.exitCode !== null) {
        throw new Error(`pulseaudio exited: ${server.stderr}`);
      }
      await pactl("info");
      return true;
    });
    await pactl("set-default-source", "hk_e2e_mic");
    await pactl("set-default-sink", room);
    await server.startQuietRoom();
    return server;
  }

  // Silence played into the room for as long as the server runs keeps the room at a low
  // latency, so a tone started just before a recording is heard at once.
  async startQuietRoom() {
    this.quiet = spawn("pacat", [...playerArgs, "/dev/zero"], { env: process.env, stdio: "ignore" });
    await waitFor("the quiet room's player to connect", async () => {
      if (this.quiet.exitCode !== null) {
        throw new Error("pacat exited");
      }
      return (await pactl("list", "short", "sink-inputs")).stdout.trim() !== "";
    });
  }

  // Plays a continuous tone into the room until stopTone.
  playTone(frequency = 440, amplitude = 0.3) {
    this.stopTone();
    const player = spawn("pacat", playerArgs, { env: process.env, stdio: ["pipe", "ignore", "ignore"] });
    player.stdin.on("error", () => {});
    let n = 0;
    const chunk = () => {
      const samples = rate / 50;
      const buffer = Buffer.alloc(samples * 2);
      for (let i = 0; i < samples; i += 1, n += 1) {
        buffer.writeInt16LE(Math.round(32767 * amplitude * Math.sin((2 * Math.PI * frequency * n) / rate)), i * 2);
      }
      return buffer;
    };
    const feed = () => {
      while (player.stdin.writable && player.stdin.write(chunk())) {
        // Fill the pipe; pacat takes from it at the sample rate.
      }
      if (player.stdin.writable) {
        player.stdin.once("drain", feed);
      }
    };
    feed();
    this.player = player;
  }

  stopTone() {
    if (this.player && this.player.exitCode === null) {
      this.player.stdin.destroy();
      this.player.kill("SIGTERM");
    }
    this.player = undefined;
  }

  async stop() {
    this.stopTone();
    this.quiet?.kill("SIGTERM");
    if (this.child.exitCode !== null || this.child.signalCode !== null) {
      return;
    }
    const exited = new Promise((resolve) => this.child.once("exit", resolve));
    process.kill(-this.child.pid, "SIGTERM");
    await exited;
  }
}
