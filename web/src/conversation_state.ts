// What the conversation is doing, and whether credentials are stored as the page last learned.

import type { PageState } from "./page_state";

export type ConversationState = "idle" | "typing" | "listening" | "thinking" | "speaking";

export function setConversationState(page: PageState, state: ConversationState): void {
  page.conversationState = state;
  page.viewerHandle?.setSpeaking(state === "speaking");
}

export function setCredentialState(page: PageState, stored: boolean): void {
  page.credentialState = stored;
}
