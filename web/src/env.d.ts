/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_DEFAULT_PROXY_URL: string;
  readonly VITE_DEFAULT_VOICEVOX_URL: string;
  readonly VITE_XAI_BASE_URL: string;
  readonly VITE_PASSWORD_RESET_URL: string;
  readonly VITE_CONTACT_FORM_URL: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
