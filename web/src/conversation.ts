// The send pipeline: a typed message or a transcript becomes a chat turn whose reply is shown
// together with its spoken audio. Also the emotion guess and the failure messages.

import { errorText, fetchAccountStatus, runCredentialGate, setChatEnabled } from "./account_gate";
import { callBackend, hasDesktopRuntime } from "./bridge";
import { appendBubble, removeTypingBubble, showTypingBubble } from "./chat_log";
import { setConversationState } from "./conversation_state";
import { countDailySend, dailyLimitReached } from "./daily_send_counter";
import { pageElements } from "./page_elements";
import type { PageState } from "./page_state";
import { fetchSpeechAudio, playSpeechAudio, stopPlayback } from "./speech_player";

export type Emotion = "happy" | "sad" | "angry" | "surprised" | "confused" | "neutral";

// Searched in this order, without case folding; the first match decides.
const emotionPatterns: [RegExp, Emotion][] = [
  [/笑|w{2,}|嬉|楽しい|たのしい|最高|やった/, "happy"],
  [/困|悲|つらい|泣|しんど|寂|さみしい/, "sad"],
  [/怒|むか|腹立|イラ|許せ/, "angry"],
  [/驚|びっくり|えっ|まじ|本当/, "surprised"],
  [/わからない|どうしよう|うーん/, "confused"],
];

export const authErrorPattern = /\b401\b|Unauthorized|missing proxy credentials/i;
export const limitErrorPattern = /\b429\b|Daily limit exceeded|rate limit/i;

export const conversationMessages = {
  dailyLimit: "今日は疲れて喋れないのだ。明日また話しかけてほしいのだ。",
  accountNeeded: "アカウント設定が必要です。画面の案内に従って登録してください。",
  authRequired: "エラー: 認証が必要です。アカウント設定を確認してください。",
  usageLimit: "エラー: 1日の利用回数上限に達しました。明日また試してください。",
} as const;

export const chatErrorPrefix = "エラー: ";

export function guessEmotion(text: string): Emotion {
  for (const [pattern, emotion] of emotionPatterns) {
    if (pattern.test(text)) {
      return emotion;
    }
  }
  return "neutral";
}

export interface SendFailureDisplay {
  bubble: string;
  // The sign-in class also runs the account gate.
  runGate: boolean;
}

export function sendFailureDisplay(error: string): SendFailureDisplay {
  if (authErrorPattern.test(error)) {
    return { bubble: conversationMessages.authRequired, runGate: true };
  }
  if (limitErrorPattern.test(error)) {
    return { bubble: conversationMessages.usageLimit, runGate: false };
  }
  return { bubble: chatErrorPrefix + error, runGate: false };
}

async function showSendFailure(page: PageState, error: unknown): Promise<void> {
  const display = sendFailureDisplay(errorText(error));
  appendBubble("assistant", display.bubble);
  if (display.runGate) {
    await runCredentialGate(page);
  }
}

// Only whether credentials are stored is looked at; their validity is the service's answer.
async function credentialsStored(page: PageState): Promise<boolean> {
  const status = await fetchAccountStatus(page);
  return status !== undefined && status.has_credentials;
}

async function runChatTurn(page: PageState, text: string): Promise<void> {
  countDailySend();
  const reply = await callBackend("send_text_message", { text });
  const emotion = guessEmotion(reply.assistant_text);
  page.viewerHandle?.setEmotion(emotion);
  const audio = await fetchSpeechAudio(reply.assistant_text, emotion);
  // The reply appears only together with its voice.
  removeTypingBubble(page);
  appendBubble("assistant", reply.assistant_text);
  setConversationState(page, "speaking");
  await playSpeechAudio(page, audio);
}

// Never fails: every failure ends in a bubble and leaves the chat usable.
export async function sendUserMessage(page: PageState, text: string): Promise<void> {
  const message = text.trim();
  if (message === "") {
    return;
  }
  if (dailyLimitReached()) {
    appendBubble("assistant", conversationMessages.dailyLimit);
    setConversationState(page, "idle");
    removeTypingBubble(page);
    setChatEnabled(true);
    return;
  }
  if (hasDesktopRuntime() && !(await credentialsStored(page))) {
    await runCredentialGate(page);
    appendBubble("assistant", conversationMessages.accountNeeded);
    return;
  }

  stopPlayback(page);
  removeTypingBubble(page);
  setChatEnabled(false);
  appendBubble("user", message);
  const input = pageElements.input();
  if (input) {
    input.value = "";
  }
  showTypingBubble(page);
  try {
    await runChatTurn(page, message);
  } catch (error) {
    removeTypingBubble(page);
    try {
      await showSendFailure(page, error);
    } catch {
      // The gate reports its own trouble; the send still ends cleanly.
    }
  } finally {
    setConversationState(page, "idle");
    removeTypingBubble(page);
    setChatEnabled(true);
  }
}
