// Proactive talk: every 30 seconds the page looks whether the companion should speak up on its
// own, and the counters of completed talks per UTC day that hold it back.

import { callBackend } from "./bridge";
import { appendBubble, removeTypingBubble, showTypingBubble } from "./chat_log";
import { guessEmotion } from "./conversation";
import { setConversationState } from "./conversation_state";
import { countDailySend, dailyLimitReached, storedCount, todayUtc } from "./daily_send_counter";
import { readStored, writeStored } from "./local_store";
import { persistConfig } from "./page_config";
import { pageElements } from "./page_elements";
import type { PageState } from "./page_state";
import { fetchSpeechAudio, playSpeechAudio, stopPlayback } from "./speech_player";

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
export async function runProactiveTalk(page: PageState): Promise<void> {
  const allowed = page.pageConfig?.proactive.enabled === true && page.conversationState === "idle";
  if (!page.pageConfig || !allowed || dailyLimitReached()) {
    return;
  }
  const instruction = proactiveInstruction(page.pageConfig.status);
  stopPlayback(page);
  showTypingBubble(page);
  try {
    countDailySend();
    const reply = await callBackend("send_text_message", { text: instruction });
    const emotion = guessEmotion(reply.assistant_text);
    page.viewerHandle?.setEmotion(emotion);
    // Unlike a user send, the reply is shown before its speech is fetched.
    removeTypingBubble(page);
    appendBubble("assistant", reply.assistant_text);
    setConversationState(page, "speaking");
    const audio = await fetchSpeechAudio(reply.assistant_text, emotion);
    await playSpeechAudio(page, audio);
    countProactiveTalk();
    writeProactiveLastAt(Date.now());
  } catch {
    removeTypingBubble(page);
  } finally {
    setConversationState(page, "idle");
  }
}

export async function proactiveTick(page: PageState): Promise<void> {
  if (!page.pageConfig || page.pageConfig.proactive.enabled !== true) {
    return;
  }
  if (readProactiveCount() >= page.pageConfig.proactive.daily_max) {
    return;
  }
  const intervalMs =
    Math.max(minimumIntervalMinutes, page.pageConfig.proactive.interval_minutes) * 60_000;
  if (Date.now() - readProactiveLastAt() < intervalMs) {
    return;
  }
  await runProactiveTalk(page);
}

// Whole minutes, as the configuration record keeps them; empty or 0 gives the default.
export function intervalFromField(value: string): number {
  const minutes = Number(value);
  if (!minutes || Number.isNaN(minutes)) {
    return defaultIntervalMinutes;
  }
  return Math.max(minimumIntervalMinutes, Math.round(minutes));
}

export function initProactiveScheduler(page: PageState): void {
  const checkbox = pageElements.proactiveEnabled();
  const field = pageElements.proactiveInterval();
  if (!checkbox || !field) {
    return;
  }
  checkbox.checked = page.pageConfig?.proactive.enabled ?? false;
  field.value = String(page.pageConfig?.proactive.interval_minutes ?? defaultIntervalMinutes);
  if (page.pageConfig && !page.pageConfig.proactive.daily_max) {
    page.pageConfig.proactive.daily_max = defaultDailyMax;
  }

  const onProactiveControlsChange = () => {
    if (!page.pageConfig) {
      return;
    }
    page.pageConfig.proactive.enabled = checkbox.checked;
    const minutes = intervalFromField(field.value);
    page.pageConfig.proactive.interval_minutes = minutes;
    field.value = String(minutes);
    void persistConfig(page);
  };
  checkbox.addEventListener("change", onProactiveControlsChange);
  field.addEventListener("change", onProactiveControlsChange);

  setInterval(() => void proactiveTick(page), proactiveTickMs);
}
