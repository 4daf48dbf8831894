import { describe, expect, it, vi } from "vitest";

import * as state from "../src/conversation_state";
import { createPageState } from "../src/page_state";

describe("conversation state", () => {
  it("tells the viewer exactly when the companion speaks", () => {
    const page = createPageState();
    const setSpeaking = vi.fn();
    page.viewerHandle = { setSpeaking } as never;
    state.setConversationState(page, "speaking");
    state.setConversationState(page, "thinking");
    expect(setSpeaking.mock.calls).toEqual([[true], [false]]);
    expect(page.conversationState).toBe("thinking");
  });
});
