// Proactive talk: every 30 seconds the page looks whether the companion should speak up on its
// own, and the counters of completed talks per UTC day that hold it back.

import { callBackend } from "./bridge";
import { appendBubble, removeTypingBubble, showTypingBubble } from "./chat_log";
import { guessEmotion } from "./conversation";
import { conversationState, setConversationState } from "./conversation_state";
import { countDailySend, dailyLimitReached, storedCount, todayUtc } from "./daily_send_counter";
import { readStored, writeStored } from "./local_store";
import { pageConfig, persistConfig } from "./page_config";
import { pageElements } from "./page_elements";
import { fetchSpeechAudio, playSpeechAudio, stopPlayback } from "./speech_player";
import { viewerHandle } from "./viewer_handle";

export const proactiveKeys = {
  date: "perchling.proactive.date",
  count: "perchling.proactive.count",
  lastAt: "perchling.proactive.lastAt",
} as const;

export const proactiveTickMs = 30_000;
const minimumIntervalMinutes = 5;
const defaultIntervalMinutes = 120;
const defaultDailyMax = 100;

const statusLabels: Record<string, string> = {
  working: "作業中",
  work: "仕事中",
  gaming: "ゲーム中",
  watching_video: "動画視聴中",
  idle: "暇な時間",
};

export function statusLabel(status: string): string {
  return Object.hasOwn(statusLabels, status) ? statusLabels[status] : statusLabels.working;
}

export function proactiveInstruction(status: string): string {
  return `今のユーザー状態は「${statusLabel(status)}」。短い雑談か質問を1つ、優しく話しかけて。`;
}

export function readProactiveCount(): number {
  const today = todayUtc();
  if (readStored(proactiveKeys.date) !== today) {
    writeStored(proactiveKeys.date, today);
    writeStored(proactiveKeys.count, "0");
    return 0;
  }
  return storedCount(readStored(proactiveKeys.count));
}

export function countProactiveTalk(): void {
  writeStored(proactiveKeys.date, todayUtc());
  writeStored(proactiveKeys.count, String(storedCount(readStored(proactiveKeys.count)) + 1));
}

export function readProactiveLastAt(): number {
  return storedCount(readStored(proactiveKeys.lastAt));
}

export function writeProactiveLastAt(ms: number): void {
  writeStored(proactiveKeys.lastAt, String(ms));
}

// Never fails; a failed talk only removes the typing bubble and is tried again on a later tick.
export async function runProactiveTalk(): Promise<void> {
  const allowed = pageConfig?.proactive.enabled === true && conversationState === "idle";
  if (!pageConfig || !allowed || dailyLimitReached()) {
    return;
  }
  const instruction = proactiveInstruction(pageConfig.status);
  stopPlayback();
  showTypingBubble();
  try {
    countDailySend();
    const reply = await callBackend("send_text_message", { text: instruction });
    const emotion = guessEmotion(reply.assistant_text);
    viewerHandle?.setEmotion(emotion);
    // Unlike a user send, the reply is shown before its speech is fetched.
    removeTypingBubble();
    appendBubble("assistant", reply.assistant_text);
    setConversationState("speaking");
    const audio = await fetchSpeechAudio(reply.assistant_text, emotion);
    await playSpeechAudio(audio);
    countProactiveTalk();
    writeProactiveLastAt(Date.now());
  } catch {
    removeTypingBubble();
  } finally {
    setConversationState("idle");
  }
}

export async function proactiveTick(): Promise<void> {
  if (!pageConfig || pageConfig.proactive.enabled !== true) {
    return;
  }
  if (readProactiveCount() >= pageConfig.proactive.daily_max) {
    return;
  }
  const intervalMs = Math.max(minimumIntervalMinutes, pageConfig.proactive.interval_minutes) * 60_000;
  if (Date.now() - readProactiveLastAt() < intervalMs) {
    return;
  }
  await runProactiveTalk();
}

// Whole minutes, as the configuration record keeps them; empty or 0 gives the default.
export function intervalFromField(value: string): number {
  const minutes = Number(value);
  if (!minutes || Number.isNaN(minutes)) {
    return defaultIntervalMinutes;
  }
  return Math.max(minimumIntervalMinutes, Math.round(minutes));
}

export function initProactiveScheduler(): void {
  const checkbox = pageElements.proactiveEnabled();
  const field = pageElements.proactiveInterval();
  if (!checkbox || !field) {
    return;
  }
  checkbox.checked = pageConfig?.proactive.enabled ?? false;
  field.value = String(pageConfig?.proactive.interval_minutes ?? defaultIntervalMinutes);
  if (pageConfig && !pageConfig.proactive.daily_max) {
    pageConfig.proactive.daily_max = defaultDailyMax;
  }

  const onProactiveControlsChange = () => {
    if (!pageConfig) {
      return;
    }
    pageConfig.proactive.enabled = checkbox.checked;
    const minutes = intervalFromField(field.value);
    pageConfig.proactive.interval_minutes = minutes;
    field.value = String(minutes);
    void persistConfig();
  };
  checkbox.addEventListener("change", onProactiveControlsChange);
  field.addEventListener("change", onProactiveControlsChange);

  setInterval(() => void proactiveTick(), proactiveTickMs);
}
