// From the click on the send button to the first sample of the reply's voice, in the real
// window against fakes that answer at once; run by bench/turn_to_audio inside the end-to-end
// harness's desktop (its environment comes from `harness.mjs --hold`).
//
// The page's clock marks each step of a turn: the click; the user bubble (the account check
// has answered); the emotion set on the avatar (the chat turn has answered); the reply bubble
// (the speech has answered and been decoded from Base64); the start of the audio source (the
// audio has been decoded); the sample reaches the speaker one output latency after that. The
// three command round trips, bridge included, are the backend's share; the rest is the page's.

import {
  bubbles,
  installProbes,
  startSignedIn,
  typeAndSend,
  writeConversationConfig,
} from "../tests/e2e/lib/conversation_page.mjs";
import { FakeServices } from "../tests/e2e/lib/fake_services.mjs";
import { waitFor } from "../tests/e2e/lib/wait.mjs";

const rounds = Number(process.env.BENCH_ROUNDS ?? 20);
const reply = "はいなのだ";

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p90: at(0.9), min: sorted[0], max: sorted.at(-1) };
}

function row(name, values) {
  const s = stats(values);
  const ms = (x) => x.toFixed(1).padStart(7);
  return `${name.padEnd(44)} ${ms(s.median)} ${ms(s.p90)} ${ms(s.min)} ${ms(s.max)}`;
}

async function timeline(session) {
  return session.run(`
    const p = window.__bench;
    return { clicks: p.clicks, emotions: p.emotions, events: window.__e2e.events, starts: window.__e2e.starts, latency: p.latency };
  `);
}

async function main() {
  const services = await FakeServices.start();
  await services.chatReply(reply);
  const config = writeConversationConfig(services);
  const session = await startSignedIn(services, config);
  try {
    await installProbes(session);
    await session.run(`
      window.__bench = { clicks: [], emotions: [], latency: null };
      const handle = window.hearthkinViewer.handle;
      const setEmotion = handle.setEmotion.bind(handle);
      handle.setEmotion = (emotion) => { window.__bench.emotions.push(performance.now()); setEmotion(emotion); };
      // Before the page's own listener on the button.
      document.addEventListener("click", (e) => { if (e.target.id === "send-btn") window.__bench.clicks.push(performance.now()); }, true);
      const start = AudioBufferSourceNode.prototype.start;
      AudioBufferSourceNode.prototype.start = function (...args) {
        const c = this.context;
        window.__bench.latency = { base: c.baseLatency ?? null, output: c.outputLatency ?? null };
        return start.apply(this, args);
      };
      return true;
    `);
    // Performance.now() for the bubbles too; the probe notes wall-clock times.
    await session.run(`
      new MutationObserver((records) => {
        const t = performance.now();
        for (const r of records) for (const n of r.addedNodes) if (n.classList && n.classList.contains("msg")) window.__e2e.events.push({ p: t, text: n.textContent });
      }).observe(document.getElementById("chat-log"), { childList: true });
      return true;
    `);

    // One warm-up turn: the first playback creates the audio context.
    const sends = [];
    for (let i = 0; i <= rounds; i += 1) {
      const text = `ベンチ${i}`;
      await typeAndSend(session, text);
      await waitFor("the reply", async () => (await bubbles(session)).at(-1) === `assistant: ${reply}`);
      await waitFor("the send to end", async () => session.run("return !document.getElementById('send-btn').disabled"));
      await session.run("localStorage.removeItem('perchling.daily.count'); document.getElementById('chat-log').replaceChildren(); return true");
      sends.push(text);
    }

    const { clicks, emotions, events, starts, latency } = await timeline(session);
    const withPage = events.filter((e) => e.p !== undefined);
    const output = (latency.output || latency.base || 0) * 1000;
    const steps = { total: [], status: [], chat: [], speech: [], backend: [], page: [] };
    for (let i = 1; i <= rounds; i += 1) {
      const click = clicks[i];
      const user = withPage.find((e) => e.text === sends[i] && e.p >= click).p;
      const chatDone = emotions.find((t) => t >= user);
      const shown = withPage.find((e) => e.text === reply && e.p >= chatDone).p;
      const start = starts[i].p;
      steps.total.push(start + output - click);
      steps.status.push(user - click);
      steps.chat.push(chatDone - user);
      steps.speech.push(shown - chatDone);
      steps.backend.push(shown - click);
      steps.page.push(start + output - shown);
    }
    const median = (values) => stats(values).median;

    console.log(`turn_to_audio: ${rounds} sends in the real window, fakes answering at once (ms)`);
    console.log(`${"".padEnd(44)}  median     p90     min     max`);
    console.log(row("send click -> first sample played", steps.total));
    console.log(row("  account check (proxy_get_account_status)", steps.status));
    console.log(row("  chat turn (send_text_message)", steps.chat));
    console.log(row("  speech (generate_tts_audio, Base64)", steps.speech));
    console.log(row("commands with the bridge (the three above)", steps.backend));
    console.log(row("page: decode, start, output latency", steps.page));
    console.log(`output latency of the audio context: ${output.toFixed(1)} ms`);
    const total = median(steps.total);
    const backend = median(steps.backend);
    console.log(
      `median shares of a turn: commands ${((100 * backend) / total).toFixed(0)} %, ` +
        `page ${((100 * median(steps.page)) / total).toFixed(0)} %`,
    );
  } finally {
    await session.end();
    await services.stop();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error.stack ?? String(error));
    process.exit(1);
  },
);
