// The element registry: each entry looks its element up when called, so nothing goes stale.

function find<T extends Element>(selector: string): () => T | null {
  return () => document.querySelector<T>(selector);
}

const byId = <T extends Element>(id: string) => find<T>(`#${id}`);

export const pageElements = {
  log: byId<HTMLElement>("chat-log"),
  input: byId<HTMLInputElement>("text-input"),
  send: byId<HTMLButtonElement>("send-btn"),
  mic: byId<HTMLButtonElement>("mic-btn"),
  accountBtn: byId<HTMLButtonElement>("account-btn"),
  authOverlay: byId<HTMLElement>("auth-overlay"),
  authEmail: byId<HTMLInputElement>("auth-email"),
  authSendCode: byId<HTMLButtonElement>("auth-send-code"),
  authCode: byId<HTMLInputElement>("auth-code"),
  authPassword: byId<HTMLInputElement>("auth-password"),
  authVerify: byId<HTMLButtonElement>("auth-verify"),
  authClear: byId<HTMLButtonElement>("auth-clear"),
  authAccountId: byId<HTMLInputElement>("auth-account-id"),
  authLoginPassword: byId<HTMLInputElement>("auth-login-password"),
  authLogin: byId<HTMLButtonElement>("auth-login"),
  authCurrent: byId<HTMLElement>("auth-current"),
  authClose: byId<HTMLButtonElement>("auth-close"),
  authStatus: byId<HTMLElement>("auth-status"),
  vrmCanvas: byId<HTMLCanvasElement>("vrm-canvas"),
  vrmFallback: byId<HTMLElement>("vrm-fallback"),
  dragHandle: find<HTMLElement>(".window-drag-handle"),
  alwaysOnTopBtn: byId<HTMLButtonElement>("always-on-top-btn"),
  settingsBtn: byId<HTMLButtonElement>("settings-btn"),
  settingsOverlay: byId<HTMLElement>("settings-overlay"),
  settingsClose: byId<HTMLButtonElement>("settings-close"),
  personalitySelect: byId<HTMLSelectElement>("personality-select"),
  personalityCustomWrap: byId<HTMLElement>("personality-custom-wrap"),
  personalityCustom: byId<HTMLTextAreaElement>("personality-custom"),
  statusSelect: byId<HTMLSelectElement>("status-select"),
  proactiveEnabled: byId<HTMLInputElement>("proactive-enabled"),
  proactiveInterval: byId<HTMLInputElement>("proactive-interval"),
  gazeFollow: byId<HTMLInputElement>("gaze-follow"),
  voiceSelect: byId<HTMLSelectElement>("voice-select"),
  voiceSample: byId<HTMLElement>("voice-sample"),
  volumeSlider: byId<HTMLInputElement>("volume-slider"),
  muteBtn: byId<HTMLButtonElement>("mute-btn"),
  closeBtn: byId<HTMLButtonElement>("close-btn"),
  opacitySlider: byId<HTMLInputElement>("opacity-slider"),
  inputOnlyToggleBtn: byId<HTMLButtonElement>("input-only-toggle-btn"),
  modelToggleBtn: byId<HTMLButtonElement>("model-toggle-btn"),
  modelFlipToggle: byId<HTMLButtonElement>("model-flip-toggle"),
  modelArmRelaxSlider: byId<HTMLInputElement>("model-arm-relax"),
  modelArmForwardSlider: byId<HTMLInputElement>("model-arm-forward"),
  modelArmOutwardSlider: byId<HTMLInputElement>("model-arm-outward"),
  modelFileChoose: byId<HTMLButtonElement>("model-file-choose"),
  modelFileReset: byId<HTMLButtonElement>("model-file-reset"),
  modelFileCurrent: byId<HTMLElement>("model-file-current"),
} as const;

export type PageElementKey = keyof typeof pageElements;

// Looked up directly, outside the registry.
export const appElement = find<HTMLElement>(".app");
export const contactLink = find<HTMLAnchorElement>("#contact-link");
export const forgotPasswordLink = find<HTMLAnchorElement>("#forgot-password-link");
