// What the conversation is doing, and whether credentials are stored as the page last learned.

import { viewerHandle } from "./viewer_handle";

export type ConversationState = "idle" | "typing" | "listening" | "thinking" | "speaking";

export let conversationState: ConversationState = "idle";

// None (undefined) until the account gate or dialog has found out.
export let credentialState: boolean | undefined;

export function setConversationState(state: ConversationState): void {
  conversationState = state;
  viewerHandle?.setSpeaking(state === "speaking");
}

export function setCredentialState(stored: boolean): void {
  credentialState = stored;
}
