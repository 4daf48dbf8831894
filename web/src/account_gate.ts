// The account gate, which decides whether the chat controls work and the account dialog must
// open, and the account dialog's handlers.

import type { AccountStatus } from "./backend_commands";
import { callBackend, hasDesktopRuntime } from "./bridge";
import { updateEmptyLogHint } from "./chat_log";
import { setCredentialState } from "./conversation_state";
import { pageElements } from "./page_elements";
import type { PageState } from "./page_state";

export const emailShapePattern = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
export const accountExistsPattern = /\b409\b|Account already exists/i;
// The last alternative is the example address that mail delivery quotes when it refuses one.
export const badAddressPattern = /Invalid `to` field|validation_error|email@example\.com/i;

export const accountMessages = {
  signedOut: "未ログイン",
  firstRegistration: "まずはアカウント作成（メール認証）をお願いします。",
  invalidLogin: "ログイン情報が無効です。ログイン/切り替えしてください。",
  emailMissing: "メールアドレスを入力してください。",
  emailMalformed: "メールアドレスの形式が正しくありません。",
  sending: "送信中…",
  codeSent: "認証コードを送信しました。メールを確認してください。",
  accountExists: "すでにアカウントがあります。ログイン/切り替えをお試しください。",
  sendFailedMalformed: "送信失敗: メールアドレスの形式が正しくありません。",
  registerFieldsMissing: "メール/コード/パスワードを入力してください。",
  registering: "登録中…",
  loginFieldsMissing: "アカウントIDとパスワードを入力してください。",
  loggingIn: "ログイン中…",
  loggedIn: "ログイン完了。",
  clearing: "削除中…",
  cleared: "認証情報を削除しました。再登録してください。",
} as const;

export const accountPrefixes = {
  currentAccount: "現在のアカウント: ",
  signedInAs: "ログイン済み: ",
  sendFailed: "送信失敗: ",
  registered: "登録完了: ",
  registerFailed: "登録失敗: ",
  loginFailed: "ログイン失敗: ",
  clearFailed: "削除失敗: ",
} as const;

// A command's rejection is its plain error text; anything else in its usual text form.
export function errorText(error: unknown): string {
  return typeof error === "string" ? error : String(error);
}

// The message for a refused code request: the first matching pattern decides.
export function codeRequestFailureText(error: string): string {
  if (accountExistsPattern.test(error)) {
    return accountMessages.accountExists;
  }
  if (badAddressPattern.test(error)) {
    return accountMessages.sendFailedMalformed;
  }
  return accountPrefixes.sendFailed + error;
}

export function showAccountDialog(open: boolean): void {
  const overlay = pageElements.authOverlay();
  overlay?.classList.toggle("hidden", !open);
  overlay?.setAttribute("aria-hidden", String(!open));
}

function accountDialogOpen(): boolean {
  const overlay = pageElements.authOverlay();
  return overlay !== null && !overlay.classList.contains("hidden");
}

export function setAccountStatusText(text: string): void {
  const line = pageElements.authStatus();
  if (line) {
    line.textContent = text;
  }
}

export function setCurrentAccountText(text: string): void {
  const line = pageElements.authCurrent();
  if (line) {
    line.textContent = text;
  }
}

function hasAccountId(status: AccountStatus): status is AccountStatus & { account_id: string } {
  return (
    status.has_credentials && typeof status.account_id === "string" && status.account_id !== ""
  );
}

export async function fetchAccountStatus(page: PageState): Promise<AccountStatus | undefined> {
  if (!hasDesktopRuntime()) {
    return undefined;
  }
  let status: AccountStatus;
  try {
    status = await callBackend("proxy_get_account_status");
  } catch {
    return undefined;
  }
  setCredentialState(page, status.has_credentials);
  setCurrentAccountText(
    hasAccountId(status)
      ? accountPrefixes.currentAccount + status.account_id
      : accountMessages.signedOut,
  );
  return status;
}

export function setChatEnabled(enabled: boolean): void {
  const input = pageElements.input();
  const send = pageElements.send();
  const mic = pageElements.mic();
  if (input) {
    input.disabled = false;
  }
  if (send) {
    send.disabled = !enabled;
  }
  if (mic) {
    mic.disabled = !enabled;
  }
}

export async function runCredentialGate(page: PageState): Promise<void> {
  if (!hasDesktopRuntime()) {
    return;
  }
  const status = await fetchAccountStatus(page);
  updateEmptyLogHint(page);
  if (!status || !status.has_credentials) {
    setChatEnabled(false);
    setAccountStatusText(accountMessages.firstRegistration);
    showAccountDialog(true);
    return;
  }
  let valid: boolean;
  try {
    valid = (await callBackend("proxy_validate_stored")) === true;
  } catch {
    // The service could not be asked: let the user try rather than lock the chat.
    setChatEnabled(true);
    showAccountDialog(false);
    return;
  }
  if (valid) {
    setChatEnabled(true);
    showAccountDialog(false);
    setCredentialState(page, true);
  } else {
    setChatEnabled(false);
    setAccountStatusText(accountMessages.invalidLogin);
    showAccountDialog(true);
    setCredentialState(page, false);
  }
  updateEmptyLogHint(page);
}

async function toggleAccountDialog(page: PageState): Promise<void> {
  showAccountDialog(!accountDialogOpen());
  const status = await fetchAccountStatus(page);
  if (status && hasAccountId(status)) {
    setAccountStatusText(accountPrefixes.signedInAs + status.account_id);
  }
}

function fieldText(field: HTMLInputElement | null): string {
  return field?.value ?? "";
}

export async function sendVerificationCode(): Promise<void> {
  const email = fieldText(pageElements.authEmail()).trim();
  if (email === "") {
    setAccountStatusText(accountMessages.emailMissing);
    return;
  }
  if (!emailShapePattern.test(email)) {
    setAccountStatusText(accountMessages.emailMalformed);
    return;
  }
  setAccountStatusText(accountMessages.sending);
  try {
    await callBackend("proxy_auth_request", { email });
    setAccountStatusText(accountMessages.codeSent);
  } catch (error) {
    setAccountStatusText(codeRequestFailureText(errorText(error)));
  }
}

export async function registerAccount(page: PageState): Promise<void> {
  const email = fieldText(pageElements.authEmail()).trim();
  const code = fieldText(pageElements.authCode()).trim();
  // Passwords are sent exactly as typed.
  const password = fieldText(pageElements.authPassword());
  if (email === "" || code === "" || password === "") {
    setAccountStatusText(accountMessages.registerFieldsMissing);
    return;
  }
  setAccountStatusText(accountMessages.registering);
  let accountId: string;
  try {
    accountId = await callBackend("proxy_auth_verify_and_store", { email, code, password });
  } catch (error) {
    setAccountStatusText(accountPrefixes.registerFailed + errorText(error));
    return;
  }
  setAccountStatusText(accountPrefixes.registered + String(accountId));
  showAccountDialog(false);
  setChatEnabled(true);
  setCredentialState(page, true);
  updateEmptyLogHint(page);
}

export async function loginOrSwitchAccount(page: PageState): Promise<void> {
  const accountId = fieldText(pageElements.authAccountId()).trim();
  const password = fieldText(pageElements.authLoginPassword());
  if (accountId === "" || password === "") {
    setAccountStatusText(accountMessages.loginFieldsMissing);
    return;
  }
  setAccountStatusText(accountMessages.loggingIn);
  try {
    await callBackend("proxy_login_with_validation", { accountId, password });
  } catch (error) {
    setAccountStatusText(accountPrefixes.loginFailed + errorText(error));
    return;
  }
  setAccountStatusText(accountMessages.loggedIn);
  setChatEnabled(true);
  showAccountDialog(false);
  setCredentialState(page, true);
  updateEmptyLogHint(page);
}

export async function clearStoredCredentials(page: PageState): Promise<void> {
  setAccountStatusText(accountMessages.clearing);
  try {
    await callBackend("proxy_clear_credentials");
  } catch (error) {
    setAccountStatusText(accountPrefixes.clearFailed + errorText(error));
    return;
  }
  setChatEnabled(false);
  setAccountStatusText(accountMessages.cleared);
  setCurrentAccountText(accountMessages.signedOut);
  setCredentialState(page, false);
  updateEmptyLogHint(page);
}

export function initAccountDialog(page: PageState): void {
  pageElements.accountBtn()?.addEventListener("click", () => void toggleAccountDialog(page));
  pageElements.authClose()?.addEventListener("click", () => showAccountDialog(false));
  pageElements.authSendCode()?.addEventListener("click", () => void sendVerificationCode());
  pageElements.authVerify()?.addEventListener("click", () => void registerAccount(page));
  pageElements.authLogin()?.addEventListener("click", () => void loginOrSwitchAccount(page));
  pageElements.authClear()?.addEventListener("click", () => void clearStoredCredentials(page));
}
