// The page's state, one instance per page: built by the page shell at start and handed to
// every area, which reads and writes only its own part of it.

import type { PerchlingConfig } from "./backend_commands";
import type { ConversationState } from "./conversation_state";
import { createPreferenceState, type PreferenceState } from "./preference_controls";
import { createSpeechPlayer, type SpeechPlayer } from "./speech_player";
import type { AvatarViewerHandle } from "./viewer_handle";
import { createVoiceInput, type VoiceInput } from "./voice_input";

export interface PageState {
  // The working copy of the configuration; none until it is loaded at start-up.
  pageConfig: PerchlingConfig | undefined;
  // Written only through setConversationState.
  conversationState: ConversationState;
  typingBubble: HTMLElement | undefined;
  // Whether credentials are stored, as the page last learned it; none until the account gate
  // or dialog has found out.
  credentialState: boolean | undefined;
  // What the avatar viewer returned at start, or none when it could not start.
  viewerHandle: AvatarViewerHandle | undefined;
  preferences: PreferenceState;
  speechPlayer: SpeechPlayer;
  voiceInput: VoiceInput;
}

export function createPageState(): PageState {
  return {
    pageConfig: undefined,
    conversationState: "idle",
    typingBubble: undefined,
    credentialState: undefined,
    viewerHandle: undefined,
    preferences: createPreferenceState(),
    speechPlayer: createSpeechPlayer(),
    voiceInput: createVoiceInput(),
  };
}
