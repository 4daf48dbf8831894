// Addresses fixed when the program is built. Their one source is the CMake cache of the
// program's build; the page build receives them as VITE_* variables (see vite.config.ts).

export const buildSettings = {
  defaultProxyUrl: import.meta.env.VITE_DEFAULT_PROXY_URL,
  defaultVoicevoxUrl: import.meta.env.VITE_DEFAULT_VOICEVOX_URL,
  xaiBaseUrl: import.meta.env.VITE_XAI_BASE_URL,
  passwordResetUrl: import.meta.env.VITE_PASSWORD_RESET_URL,
  contactFormUrl: import.meta.env.VITE_CONTACT_FORM_URL,
} as const;
