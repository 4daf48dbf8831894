// The commands the page calls, each with the arguments it sends and the answer it gets back.
// `callBackend` takes only these names, so a misspelt command or a wrong argument is a type
// error here rather than a rejection at run time.

export interface PerchlingConfig {
  provider: string;
  openai: { api_key: string; chat_model: string; transcription_model: string; base_url: string };
  grok: { api_key: string; chat_model: string; base_url: string };
  persona: { preset: string; custom_text: string };
  status: string;
  proactive: { enabled: boolean; interval_minutes: number; daily_max: number };
  gaze_follow_cursor: boolean;
  tts: { engine: string; base_url: string; voice: string; rate: number };
  memory: { enabled: boolean; max_recent_turns: number };
}

export interface AccountStatus {
  has_credentials: boolean;
  account_id: string | null;
}

export interface ChatReply {
  assistant_text: string;
}

export interface TtsAudio {
  audio_base64: string;
  mime_type: string;
}

export interface TranscribeRequest {
  audio_base64: string;
  mime_type: string;
}

// A command that takes no arguments.
type NoArgs = undefined;

interface Command<Args, Answer> {
  args: Args;
  answer: Answer;
}

export interface BackendCommands {
  get_config: Command<NoArgs, PerchlingConfig>;
  save_config: Command<{ cfg: PerchlingConfig }, null>;
  proxy_get_account_status: Command<NoArgs, AccountStatus>;
  proxy_validate_stored: Command<NoArgs, boolean>;
  proxy_auth_request: Command<{ email: string }, null>;
  proxy_auth_verify_and_store: Command<{ email: string; code: string; password: string }, string>;
  proxy_login_with_validation: Command<{ accountId: string; password: string }, null>;
  proxy_clear_credentials: Command<NoArgs, null>;
  stop_speaking: Command<NoArgs, null>;
  generate_tts_audio: Command<{ text: string; emotion: string }, TtsAudio>;
  transcribe_audio: Command<{ req: TranscribeRequest }, string>;
  send_text_message: Command<{ text: string }, ChatReply>;
}

export type CommandName = keyof BackendCommands;
export type CommandArgs<C extends CommandName> = BackendCommands[C]["args"];
export type CommandAnswer<C extends CommandName> = BackendCommands[C]["answer"];

// A command without arguments is called with its name alone.
export type CommandArgList<C extends CommandName> =
  CommandArgs<C> extends NoArgs ? [] : [CommandArgs<C>];
