// Voice input: records the microphone, has the recording transcribed and sends the transcript
// as a chat turn.

import { errorText, runCredentialGate } from "./account_gate";
import { callBackend } from "./bridge";
import { appendBubble } from "./chat_log";
import { authErrorPattern, conversationMessages, sendUserMessage } from "./conversation";
import { setConversationState } from "./conversation_state";
import { pageElements } from "./page_elements";
import type { PageState } from "./page_state";
import { bytesToBase64, stopPlayback } from "./speech_player";

export const recordingMimeTypes = [
  "audio/webm;codecs=opus",
  "audio/ogg;codecs=opus",
  "audio/webm",
  "audio/ogg",
] as const;

export const voiceMessages = {
  stopSpeakingFailed: "音声停止エラー: ",
  transcriptionFailed: "音声認識エラー: ",
  notHeard: "（聞き取れなかったみたい…もう一回お願い）",
} as const;

const recordingLabel = "■";
const idleLabel = "🎙";
const defaultRecordingType = "audio/webm";

// A capture device that only reports a range of rates (the PulseAudio and PipeWire sources
// seen through GStreamer) leaves the track's rate at 0, and the web view's recorder then asks
// its encoder for 0 Hz and records nothing. Asking for a rate settles it; it is only an ideal,
// so no device is refused for it.
export const microphoneConstraints: MediaStreamConstraints = {
  audio: { sampleRate: { ideal: 48000 } },
};

// The recording under way: its recorder and the microphone's stream.
export interface VoiceInput {
  recorder: MediaRecorder | undefined;
  stream: MediaStream | undefined;
}

export function createVoiceInput(): VoiceInput {
  return { recorder: undefined, stream: undefined };
}

export function chooseRecordingType(): string | undefined {
  if (typeof MediaRecorder.isTypeSupported !== "function") {
    return undefined;
  }
  return recordingMimeTypes.find((type) => MediaRecorder.isTypeSupported(type));
}

function mimeEssence(type: string): string {
  return type.split(";")[0];
}

// The type sent with a recording: the blob's own, else the fallback's, else WebM.
export function recordingMimeType(blobType: string, fallbackType: string): string {
  return mimeEssence(blobType) || mimeEssence(fallbackType) || defaultRecordingType;
}

function setMicLabel(text: string): void {
  const mic = pageElements.mic();
  if (mic) {
    mic.textContent = text;
  }
}

function releaseStream(stream: MediaStream | undefined): void {
  stream?.getTracks().forEach((track) => track.stop());
}

async function transcribeRecording(
  page: PageState,
  recorder: MediaRecorder,
  chunks: Blob[],
  chosenType: string | undefined,
): Promise<void> {
  setConversationState(page, "thinking");
  try {
    const fallbackType = chosenType ?? defaultRecordingType;
    // The recorder that made these chunks knows their type, also once the button has
    // forgotten it; the web view records MP4 whatever was asked.
    const blob = new Blob(chunks, { type: recorder.mimeType || fallbackType });
    const audioBase64 = bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
    const req = {
      audio_base64: audioBase64,
      mime_type: recordingMimeType(blob.type, fallbackType),
    };
    const transcript = await callBackend("transcribe_audio", { req });
    if (String(transcript).trim() !== "") {
      await sendUserMessage(page, String(transcript));
    } else {
      appendBubble("assistant", voiceMessages.notHeard);
    }
  } catch (error) {
    const text = errorText(error);
    if (authErrorPattern.test(text)) {
      appendBubble("assistant", conversationMessages.authRequired);
      await runCredentialGate(page);
    } else {
      appendBubble("assistant", voiceMessages.transcriptionFailed + text);
    }
  } finally {
    setConversationState(page, "idle");
  }
}

export async function startVoiceInput(page: PageState): Promise<void> {
  const voice = page.voiceInput;
  stopPlayback(page);
  try {
    await callBackend("stop_speaking");
  } catch (error) {
    appendBubble("assistant", voiceMessages.stopSpeakingFailed + errorText(error));
    return;
  }
  setConversationState(page, "listening");

  let stream: MediaStream | undefined;
  try {
    stream = await navigator.mediaDevices.getUserMedia(microphoneConstraints);
    voice.stream = stream;
    const chosenType = chooseRecordingType();
    const recorder = chosenType
      ? new MediaRecorder(stream, { mimeType: chosenType })
      : new MediaRecorder(stream);
    voice.recorder = recorder;
    const chunks: Blob[] = [];
    recorder.addEventListener("dataavailable", (event) => {
      if (event.data.size > 0) {
        chunks.push(event.data);
      }
    });
    recorder.addEventListener(
      "stop",
      () => void transcribeRecording(page, recorder, chunks, chosenType),
    );
    // No time slice: the whole recording arrives in one piece when it stops.
    recorder.start();
  } catch {
    // No microphone, refused, or no recorder: the attempt simply ends.
    releaseStream(stream);
    voice.stream = undefined;
    voice.recorder = undefined;
    setConversationState(page, "idle");
    return;
  }
  setMicLabel(recordingLabel);
}

export async function stopVoiceInput(page: PageState): Promise<void> {
  const voice = page.voiceInput;
  if (voice.recorder && voice.recorder.state !== "inactive") {
    voice.recorder.stop();
  }
  releaseStream(voice.stream);
  voice.recorder = undefined;
  voice.stream = undefined;
  setMicLabel(idleLabel);
}
