import "./style.css";

import { sendUserMessage } from "./conversation";
import { onPageReady, type PageParts } from "./page_shell";
import { initProactiveScheduler } from "./proactive";
import { createAvatarViewer } from "./viewer";
import { startVoiceInput, stopVoiceInput, voiceRecorder } from "./voice_input";

// The page areas that join the start-up; each adds its operations here as it lands.
const pageParts: PageParts = {
  createAvatarViewer,
  sendUserMessage,
  startVoiceInput,
  stopVoiceInput,
  voiceRecorder: () => voiceRecorder,
  initProactiveScheduler,
};

document.addEventListener("DOMContentLoaded", () => void onPageReady(pageParts));
