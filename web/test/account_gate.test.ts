import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import * as account from "../src/account_gate";
import { createPageState } from "../src/page_state";
import {
  type CommandHandler,
  commandsCalled,
  installFakeShell,
  removeFakeShell,
} from "./fake_shell";
import { loadPageDocument } from "./page_document";

async function loadPage() {
  loadPageDocument();
  return { account, page: createPageState() };
}

function byId<T extends HTMLElement>(id: string): T {
  return document.getElementById(id) as T;
}

function text(id: string): string {
  return byId(id).textContent ?? "";
}

function dialogOpen(): boolean {
  const overlay = byId("auth-overlay");
  const open = !overlay.classList.contains("hidden");
  expect(overlay.getAttribute("aria-hidden")).toBe(String(!open));
  return open;
}

function chatEnabled(): { send: boolean; mic: boolean; input: boolean } {
  return {
    send: !byId<HTMLButtonElement>("send-btn").disabled,
    mic: !byId<HTMLButtonElement>("mic-btn").disabled,
    input: !byId<HTMLInputElement>("text-input").disabled,
  };
}

function emptyHint(): string | null {
  return document.querySelector("#chat-log > .log-empty")?.textContent ?? null;
}

function openByHand(): void {
  byId("auth-overlay").classList.remove("hidden");
  byId("auth-overlay").setAttribute("aria-hidden", "false");
}

const stored =
  (id: string | null): CommandHandler =>
  () => ({
    has_credentials: id !== null,
    account_id: id,
  });

beforeEach(() => removeFakeShell());
afterEach(() => removeFakeShell());

describe("patterns", () => {
  it.each([
    ["a@b.co", true],
    ["user.name+tag@example.test", true],
    ["a@b", false],
    ["a@.", false],
    ["@b.co", false],
    ["a@@b.co", false],
    ["a b@c.de", false],
    ["a@b.co ", false],
    ["", false],
  ])("the e-mail shape test takes %j: %s", async (address, ok) => {
    const { account } = await loadPage();
    expect(account.emailShapePattern.test(address)).toBe(ok);
  });

  it.each([
    [
      'http status 409: {"error":"Account already exists"}',
      "すでにアカウントがあります。ログイン/切り替えをお試しください。",
    ],
    [
      "http status 500: account ALREADY EXISTS",
      "すでにアカウントがあります。ログイン/切り替えをお試しください。",
    ],
    ["http status 4090: nope", "送信失敗: http status 4090: nope"],
    [
      'http status 422: {"error":"validation_error","message":"Invalid `to` field."}',
      "送信失敗: メールアドレスの形式が正しくありません。",
    ],
    ["http status 400: INVALID `TO` FIELD", "送信失敗: メールアドレスの形式が正しくありません。"],
    [
      "http status 400: use Email@Example.com",
      "送信失敗: メールアドレスの形式が正しくありません。",
    ],
    ["http status 400: Invalid to field", "送信失敗: http status 400: Invalid to field"],
    // Both kinds in one text: the existing account wins.
    [
      "http status 409: validation_error",
      "すでにアカウントがあります。ログイン/切り替えをお試しください。",
    ],
    [
      "http error: error sending request for url (https://x.example/auth/request)",
      "送信失敗: http error: error sending request for url (https://x.example/auth/request)",
    ],
  ])("a refused code request %j shows %j", async (error, message) => {
    const { account } = await loadPage();
    expect(account.codeRequestFailureText(error)).toBe(message);
  });
});

describe("credential gate", () => {
  it("does nothing outside the program", async () => {
    const { account, page } = await loadPage();
    await account.runCredentialGate(page);
    expect(dialogOpen()).toBe(false);
    expect(page.credentialState).toBeUndefined();
    expect(await account.fetchAccountStatus(page)).toBeUndefined();
  });

  it("opens the dialog for a first registration when nothing is stored", async () => {
    const { account, page } = await loadPage();
    const shell = installFakeShell({ proxy_get_account_status: stored(null) });
    await account.runCredentialGate(page);
    expect(dialogOpen()).toBe(true);
    expect(text("auth-status")).toBe("まずはアカウント作成（メール認証）をお願いします。");
    expect(text("auth-current")).toBe("未ログイン");
    expect(chatEnabled()).toEqual({ send: false, mic: false, input: true });
    expect(emptyHint()).toBe("アカウントからログインしてね。");
    expect(page.credentialState).toBe(false);
    expect(commandsCalled(shell)).toEqual(["proxy_get_account_status"]);
  });

  it("treats an unreadable store like no credentials", async () => {
    const { account, page } = await loadPage();
    installFakeShell({
      proxy_get_account_status: () => {
        throw "Couldn't access platform secure storage: locked";
      },
    });
    await account.runCredentialGate(page);
    expect(dialogOpen()).toBe(true);
    expect(text("auth-status")).toBe("まずはアカウント作成（メール認証）をお願いします。");
    // Not determined yet, so the hint still invites talking.
    expect(emptyHint()).toBe("話しかけてね…");
  });

  it("asks to log in again when the service refuses the stored credentials", async () => {
    const { account, page } = await loadPage();
    installFakeShell({
      proxy_get_account_status: stored("acc_1"),
      proxy_validate_stored: () => false,
    });
    await account.runCredentialGate(page);
    expect(dialogOpen()).toBe(true);
    expect(text("auth-status")).toBe("ログイン情報が無効です。ログイン/切り替えしてください。");
    expect(chatEnabled()).toEqual({ send: false, mic: false, input: true });
    expect(emptyHint()).toBe("アカウントからログインしてね。");
    expect(page.credentialState).toBe(false);
  });

  it("lets the user chat with valid credentials", async () => {
    const { account, page } = await loadPage();
    installFakeShell({
      proxy_get_account_status: stored("acc_42"),
      proxy_validate_stored: () => true,
    });
    openByHand();
    await account.runCredentialGate(page);
    expect(dialogOpen()).toBe(false);
    expect(text("auth-current")).toBe("現在のアカウント: acc_42");
    expect(chatEnabled()).toEqual({ send: true, mic: true, input: true });
    expect(emptyHint()).toBe("話しかけてね…");
  });

  it("lets the user chat without a message when validation cannot be asked", async () => {
    const { account, page } = await loadPage();
    installFakeShell({
      proxy_get_account_status: stored("acc_42"),
      proxy_validate_stored: () => {
        throw "http error: builder error";
      },
    });
    byId<HTMLButtonElement>("send-btn").disabled = true;
    await account.runCredentialGate(page);
    expect(dialogOpen()).toBe(false);
    expect(chatEnabled().send).toBe(true);
    expect(text("auth-status")).toBe("");
  });
});

describe("account dialog", () => {
  async function openDialog(handlers: Record<string, CommandHandler>) {
    const loaded = await loadPage();
    const shell = installFakeShell(handlers);
    loaded.account.initAccountDialog(loaded.page);
    return { ...loaded, shell };
  }

  function fill(id: string, value: string): void {
    byId<HTMLInputElement>(id).value = value;
  }

  async function click(id: string, until: () => void): Promise<void> {
    byId(id).click();
    await vi.waitFor(until);
  }

  it.each([
    ["", "メールアドレスを入力してください。"],
    ["   ", "メールアドレスを入力してください。"],
    ["me@localhost", "メールアドレスの形式が正しくありません。"],
  ])("refuses the address %j locally", async (address, message) => {
    const { shell } = await openDialog({});
    fill("auth-email", address);
    await click("auth-send-code", () => expect(text("auth-status")).toBe(message));
    expect(shell.calls).toHaveLength(0);
  });

  it("sends the trimmed address for a code", async () => {
    const { shell } = await openDialog({ proxy_auth_request: () => null });
    fill("auth-email", "  me@mail.example  ");
    await click("auth-send-code", () =>
      expect(text("auth-status")).toBe("認証コードを送信しました。メールを確認してください。"),
    );
    expect(shell.calls).toEqual([
      { command: "proxy_auth_request", args: { email: "me@mail.example" } },
    ]);
  });

  it("registers with the code and the password as typed", async () => {
    const { shell, page } = await openDialog({ proxy_auth_verify_and_store: () => "acc_new" });
    openByHand();
    byId<HTMLButtonElement>("send-btn").disabled = true;
    fill("auth-email", " me@mail.example ");
    fill("auth-code", " 123456 ");
    fill("auth-password", " pass word ");
    await click("auth-verify", () => expect(text("auth-status")).toBe("登録完了: acc_new"));
    expect(shell.calls[0]).toEqual({
      command: "proxy_auth_verify_and_store",
      args: { email: "me@mail.example", code: "123456", password: " pass word " },
    });
    expect(dialogOpen()).toBe(false);
    expect(chatEnabled().send).toBe(true);
    expect(page.credentialState).toBe(true);
    expect(emptyHint()).toBe("話しかけてね…");
  });

  it("counts a code of blanks as empty", async () => {
    const { shell } = await openDialog({});
    fill("auth-email", "me@mail.example");
    fill("auth-code", "   ");
    fill("auth-password", "password1");
    await click("auth-verify", () =>
      expect(text("auth-status")).toBe("メール/コード/パスワードを入力してください。"),
    );
    expect(shell.calls).toHaveLength(0);
  });

  it("shows the program's error text after each prefix", async () => {
    await openDialog({
      proxy_auth_verify_and_store: () => {
        throw "http status 400: bad code";
      },
      proxy_login_with_validation: () => {
        throw "invalid credentials";
      },
      proxy_clear_credentials: () => {
        throw "Platform secure storage failure: gone";
      },
    });
    fill("auth-email", "me@mail.example");
    fill("auth-code", "1");
    fill("auth-password", "p");
    await click("auth-verify", () =>
      expect(text("auth-status")).toBe("登録失敗: http status 400: bad code"),
    );
    fill("auth-account-id", "acc_1");
    fill("auth-login-password", "p");
    await click("auth-login", () =>
      expect(text("auth-status")).toBe("ログイン失敗: invalid credentials"),
    );
    await click("auth-clear", () =>
      expect(text("auth-status")).toBe("削除失敗: Platform secure storage failure: gone"),
    );
  });

  it("logs in without rewriting the current-account line", async () => {
    const { shell } = await openDialog({ proxy_login_with_validation: () => null });
    byId("auth-current").textContent = "未ログイン";
    openByHand();
    fill("auth-account-id", "  acc_9 ");
    fill("auth-login-password", " pw ");
    await click("auth-login", () => expect(text("auth-status")).toBe("ログイン完了。"));
    expect(shell.calls[0]!.args).toEqual({ accountId: "acc_9", password: " pw " });
    expect(dialogOpen()).toBe(false);
    expect(text("auth-current")).toBe("未ログイン");
  });

  it("deletes the credentials and stays open", async () => {
    const { page } = await openDialog({ proxy_clear_credentials: () => null });
    openByHand();
    await click("auth-clear", () =>
      expect(text("auth-status")).toBe("認証情報を削除しました。再登録してください。"),
    );
    expect(dialogOpen()).toBe(true);
    expect(text("auth-current")).toBe("未ログイン");
    expect(chatEnabled()).toEqual({ send: false, mic: false, input: true });
    expect(page.credentialState).toBe(false);
    expect(emptyHint()).toBe("アカウントからログインしてね。");
  });

  it("the account button toggles the dialog and names the account either way", async () => {
    await openDialog({ proxy_get_account_status: stored("acc_7") });
    await click("account-btn", () => expect(text("auth-status")).toBe("ログイン済み: acc_7"));
    expect(dialogOpen()).toBe(true);
    byId("auth-status").textContent = "";
    await click("account-btn", () => expect(text("auth-status")).toBe("ログイン済み: acc_7"));
    expect(dialogOpen()).toBe(false);
  });

  it("closes with its close button but not with Escape", async () => {
    await openDialog({});
    openByHand();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(dialogOpen()).toBe(true);
    byId("auth-close").click();
    expect(dialogOpen()).toBe(false);
  });

  it("reports the missing runtime after the prefix outside the program", async () => {
    const { account, page } = await loadPage();
    account.initAccountDialog(page);
    byId("auth-clear").click();
    await vi.waitFor(() =>
      expect(text("auth-status")).toMatch(/^削除失敗: Error: The desktop runtime is not available/),
    );
  });
});
