import "./style.css";

import { sendUserMessage } from "./conversation";
import { onPageReady, type PageParts } from "./page_shell";
import { createPageState } from "./page_state";
import { initProactiveScheduler } from "./proactive";
import { createAvatarViewer } from "./viewer";
import { startVoiceInput, stopVoiceInput } from "./voice_input";

// The page's one state, handed to every area as it joins the start-up.
const page = createPageState();

const pageParts: PageParts = {
  createAvatarViewer: () => createAvatarViewer(page),
  sendUserMessage: (text) => sendUserMessage(page, text),
  startVoiceInput: () => startVoiceInput(page),
  stopVoiceInput: () => stopVoiceInput(page),
  initProactiveScheduler: () => initProactiveScheduler(page),
};

document.addEventListener("DOMContentLoaded", () => void onPageReady(page, pageParts));
