// The page's working copy of the configuration: loaded and normalised once at start-up,
// changed in place by the settings controls and saved back whole.

import type { PerchlingConfig } from "./backend_commands";
import { callBackend, hasDesktopRuntime } from "./bridge";
import { buildSettings } from "./build_settings";
import { readStored, writeStored } from "./local_store";
import type { PageState } from "./page_state";

export const defaultConfig: PerchlingConfig = {
  provider: "open_ai",
  openai: {
    api_key: "",
    chat_model: "gpt-4.1-mini",
    transcription_model: "gpt-4o-mini-transcribe",
    base_url: buildSettings.defaultProxyUrl,
  },
  grok: { api_key: "", chat_model: "grok-2-latest", base_url: buildSettings.xaiBaseUrl },
  persona: { preset: "zundamon", custom_text: "" },
  status: "working",
  proactive: { enabled: false, interval_minutes: 120, daily_max: 100 },
  gaze_follow_cursor: false,
  tts: { engine: "voicevox", base_url: buildSettings.defaultVoicevoxUrl, voice: "3", rate: 180 },
  memory: { enabled: true, max_recent_turns: 12 },
};

export const storedConfigKey = "perchling_config";

function copyOf<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function isFilledText(value: unknown): value is string {
  return typeof value === "string" && value !== "";
}

// The copy kept outside the program; not parseable or not an object means none.
function storedCopy(): PerchlingConfig | undefined {
  const text = readStored(storedConfigKey);
  if (!text) {
    return undefined;
  }
  try {
    const parsed: unknown = JSON.parse(text);
    return isRecord(parsed) ? (parsed as unknown as PerchlingConfig) : undefined;
  } catch {
    return undefined;
  }
}

// Everything but the provider, in place. openai, grok, memory and tts.rate are left alone.
export function normalizeConfig(config: PerchlingConfig): void {
  const raw = config as unknown as Record<string, unknown>;
  // The page writes every copy itself, but a copy without its speech record would stop it.
  if (!isRecord(raw.tts)) {
    raw.tts = copyOf(defaultConfig.tts);
  }
  const tts = raw.tts as Record<string, unknown>;
  if (tts.engine !== "voicevox") {
    tts.engine = "voicevox";
  }
  if (!isFilledText(tts.base_url)) {
    tts.base_url = defaultConfig.tts.base_url;
  }
  if (typeof tts.voice !== "string" || !/^\d+$/.test(tts.voice)) {
    tts.voice = defaultConfig.tts.voice;
  }

  if (!isRecord(raw.persona)) {
    raw.persona = copyOf(defaultConfig.persona);
  }
  const persona = raw.persona as Record<string, unknown>;
  if (!isFilledText(persona.preset)) {
    persona.preset = defaultConfig.persona.preset;
  }
  if (typeof persona.custom_text !== "string") {
    persona.custom_text = "";
  }

  if (!isFilledText(raw.status)) {
    raw.status = defaultConfig.status;
  }

  if (!isRecord(raw.proactive)) {
    raw.proactive = copyOf(defaultConfig.proactive);
  }
  const proactive = raw.proactive as Record<string, unknown>;
  if (typeof proactive.enabled !== "boolean") {
    proactive.enabled = false;
  }
  if (!isFiniteNumber(proactive.interval_minutes) || proactive.interval_minutes < 5) {
    proactive.interval_minutes = defaultConfig.proactive.interval_minutes;
  }
  if (!isFiniteNumber(proactive.daily_max) || proactive.daily_max < 1) {
    proactive.daily_max = defaultConfig.proactive.daily_max;
  }

  if (typeof raw.gaze_follow_cursor !== "boolean") {
    raw.gaze_follow_cursor = false;
  }
}

async function saveConfig(config: PerchlingConfig): Promise<void> {
  if (hasDesktopRuntime()) {
    try {
      await callBackend("save_config", { cfg: config });
    } catch {
      // The page goes on with its copy.
    }
    return;
  }
  writeStored(storedConfigKey, JSON.stringify(config));
}

export async function loadAndNormalizeConfig(page: PageState): Promise<void> {
  let config: PerchlingConfig;
  try {
    config = await callBackend("get_config");
    if (!isRecord(config)) {
      throw new Error("get_config answered no record");
    }
  } catch {
    config = storedCopy() ?? copyOf(defaultConfig);
  }
  page.pageConfig = config;
  // Every chat goes through the chat proxy while the page runs; settle that before the rest.
  if (config.provider !== "open_ai") {
    config.provider = "open_ai";
    await saveConfig(config);
  }
  normalizeConfig(config);
  await saveConfig(config);
}

export async function persistConfig(page: PageState): Promise<void> {
  if (page.pageConfig) {
    await saveConfig(page.pageConfig);
  }
}
