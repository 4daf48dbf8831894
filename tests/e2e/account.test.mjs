// The account gate and dialog in the real window, against the fake chat-proxy service: a first
// start without credentials, registration with an e-mailed code, a restart with valid
// credentials, refused credentials, deletion and a login.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { FakeChatProxy } from "./lib/chat_proxy.mjs";
import { clearPageStorage, clearStoredCredentials, removeConfig, writeConfigForProxy } from "./lib/program_state.mjs";
import { Session } from "./lib/webdriver.mjs";
import { waitFor } from "./lib/wait.mjs";
import { screenshotShowing } from "./lib/page_screenshot.mjs";

let proxy;
let session;
// A handler's last word: neither blank nor one of its "…" lines.
const notBusy = (status) => status !== "" && !status.endsWith("…");
let accountId;
const email = "first@mail.test";
const password = " secret pass ";

// What the user sees of the account gate, read from the page in one go.
function pageView() {
  return session.run(`
    const overlay = document.getElementById("auth-overlay");
    return {
      open: !overlay.classList.contains("hidden"),
      ariaHidden: overlay.getAttribute("aria-hidden"),
      status: document.getElementById("auth-status").textContent,
      current: document.getElementById("auth-current").textContent,
      send: !document.getElementById("send-btn").disabled,
      mic: !document.getElementById("mic-btn").disabled,
      input: !document.getElementById("text-input").disabled,
      hint: document.querySelector("#chat-log > .log-empty")?.textContent ?? null,
    };`);
}

// The gate has run once start-up has gone past it: the voice list is filled after the gate.
async function startProgram() {
  await session?.end();
  session = await Session.start();
  await session.waitForPage();
  await waitFor("start-up past the credential gate", () =>
    session.run("return document.getElementById('voice-select').options.length > 0"),
  );
  return pageView();
}

// The status line is blanked first, so that only the answer to this click can settle it.
async function statusAfterClick(selector) {
  await session.run("document.getElementById('auth-status').textContent = ''; return true");
  await session.click(selector);
  return waitFor(`the status after ${selector}`, async () => {
    const view = await pageView();
    return notBusy(view.status) ? view : null;
  }, { timeoutMs: 20000 });
}

before(async () => {
  await clearStoredCredentials();
  proxy = await FakeChatProxy.start();
  writeConfigForProxy(proxy.baseUrl);
});

after(async () => {
  // Leave the program's folders as the other test files expect them: nothing stored.
  if (session) {
    await clearPageStorage(session).catch(() => undefined);
    await session.end();
  }
  await clearStoredCredentials();
  removeConfig();
  await proxy?.stop();
});

describe("the account gate and dialog", () => {
  test("a first start without credentials opens the dialog and locks the chat", async () => {
    const view = await startProgram();
    assert.deepEqual(view, {
      open: true,
      ariaHidden: "false",
      status: "まずはアカウント作成（メール認証）をお願いします。",
      current: "未ログイン",
      send: false,
      mic: false,
      input: true,
      hint: "アカウントからログインしてね。",
    });
    await screenshotShowing(session, "account-dialog", { backdropAt: false });
  });

  test("an address without a dot after its at sign is refused before anything is sent", async () => {
    await session.type("#auth-email", "first@localhost");
    const view = await statusAfterClick("#auth-send-code");
    assert.equal(view.status, "メールアドレスの形式が正しくありません。");
    assert.equal(proxy.requests("/auth/request"), 0);
  });

  test("registration with the e-mailed code closes the dialog and opens the chat", async () => {
    await session.type("#auth-email", `  ${email} `);
    let view = await statusAfterClick("#auth-send-code");
    assert.equal(view.status, "認証コードを送信しました。メールを確認してください。");
    const code = await proxy.codeFor(email);

    await session.type("#auth-code", code);
    await session.type("#auth-password", password);
    view = await statusAfterClick("#auth-verify");
    assert.match(view.status, /^登録完了: \S+$/);
    accountId = view.status.slice("登録完了: ".length);
    assert.equal(view.open, false);
    assert.equal(view.ariaHidden, "true");
    assert.deepEqual([view.send, view.mic, view.input], [true, true, true]);
    assert.equal(view.hint, "話しかけてね…");
  });

  test("a restart with valid credentials keeps the dialog closed", async () => {
    const view = await startProgram();
    assert.deepEqual(view, {
      open: false,
      ariaHidden: "true",
      status: "",
      current: `現在のアカウント: ${accountId}`,
      send: true,
      mic: true,
      input: true,
      hint: "話しかけてね…",
    });
  });

  test("the account button opens the dialog and names the account", async () => {
    await session.click("#account-btn");
    const view = await waitFor("the signed-in line", async () => {
      const now = await pageView();
      return now.status.startsWith("ログイン済み") ? now : null;
    });
    assert.equal(view.status, `ログイン済み: ${accountId}`);
    assert.equal(view.open, true);
  });

  test("a code request for an address with an account says to log in", async () => {
    await session.type("#auth-email", email);
    const view = await statusAfterClick("#auth-send-code");
    assert.equal(view.status, "すでにアカウントがあります。ログイン/切り替えをお試しください。");
    await session.click("#auth-close");
    assert.equal((await pageView()).open, false);
  });

  test("credentials that the service refuses ask for a login", async () => {
    // A service that has never heard of the stored account.
    await proxy.stop();
    proxy = await FakeChatProxy.start();
    writeConfigForProxy(proxy.baseUrl);
    const view = await startProgram();
    assert.deepEqual(
      { open: view.open, status: view.status, send: view.send, mic: view.mic, input: view.input, hint: view.hint },
      {
        open: true,
        status: "ログイン情報が無効です。ログイン/切り替えしてください。",
        send: false,
        mic: false,
        input: true,
        hint: "アカウントからログインしてね。",
      },
    );
  });

  test("deleting the credentials keeps the dialog open", async () => {
    const view = await statusAfterClick("#auth-clear");
    assert.equal(view.status, "認証情報を削除しました。再登録してください。");
    assert.equal(view.current, "未ログイン");
    assert.equal(view.open, true);
    assert.deepEqual([view.send, view.mic], [false, false]);
    assert.equal(view.hint, "アカウントからログインしてね。");
  });

  test("a login with an account id and its password opens the chat", async () => {
    // An account of the new service, registered from outside the page.
    const other = "second@mail.test";
    assert.equal((await session.settle("hearthkin.invoke('proxy_auth_request', { email: arguments[0] })", other)).ok, true);
    const code = await proxy.codeFor(other);
    const made = await session.settle(
      "hearthkin.invoke('proxy_auth_verify_and_store', { email: arguments[0], code: arguments[1], password: 'pw-second' })",
      other,
      code,
    );
    assert.equal(made.ok, true);
    assert.equal((await session.settle("hearthkin.invoke('proxy_clear_credentials')")).ok, true);

    await session.type("#auth-account-id", ` ${made.value} `);
    await session.type("#auth-login-password", "wrong");
    let view = await statusAfterClick("#auth-login");
    assert.match(view.status, /^ログイン失敗: /);
    assert.equal(view.open, true);

    await session.type("#auth-login-password", "pw-second");
    view = await statusAfterClick("#auth-login");
    assert.equal(view.status, "ログイン完了。");
    assert.equal(view.open, false);
    assert.deepEqual([view.send, view.mic], [true, true]);
    // Rewritten only by the next status call.
    assert.equal(view.current, "未ログイン");
  });
});
