// What the page's origin and the local-file scheme answer, the opener's scope, and what the
// web view grants and keeps.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { e2e } from "./lib/env.mjs";
import { Session } from "./lib/webdriver.mjs";
import { waitFor } from "./lib/wait.mjs";
import { geometry, programWindow, tool } from "./lib/x11.mjs";

let session;

// status, content type and the first bytes of the body of one fetch made by the page.
function fetchInPage(url) {
  return session.settle(
    `fetch(${JSON.stringify(url)}).then(async (r) => ({ status: r.status, type: r.headers.get("content-type"), body: (await r.text()).slice(0, 200) }))`,
  );
}

function fileUrl(filePath) {
  return session.run("return hearthkin.convertFileSrc(arguments[0])", filePath);
}

before(async () => {
  session = await Session.start();
  await session.waitForPage();
});

after(async () => {
  await session?.end();
});

describe("the page's own origin", () => {
  test("the page is loaded from the asset table as a secure context", async () => {
    assert.equal(await session.url(), "hearthkin://localhost/index.html");
    assert.equal(await session.run("return window.isSecureContext"), true);
    assert.equal(await session.run("return document.title"), "Hearthkin");
  });

  test("paths without an entry answer the document with status 200", async () => {
    for (const url of ["/", "/index", "/index.html", "/model.fbx", "/ai.fbx", "/no/such/file.js"]) {
      const answer = await fetchInPage(url);
      assert.equal(answer.ok, true, url);
      assert.equal(answer.value.status, 200, url);
      assert.equal(answer.value.type, "text/html", url);
      assert.match(answer.value.body, /^<!doctype html>/i, url);
    }
  });

  test("the module script and the stylesheet answer with their own content types", async () => {
    const [script, sheet] = await session.run(
      "return [document.querySelector('script[type=module]').src, document.querySelector('link[rel=stylesheet]').href]",
    );
    assert.match(script, /^hearthkin:\/\/localhost\/assets\/index-[\w-]+\.js$/);
    assert.match(sheet, /^hearthkin:\/\/localhost\/assets\/index-[\w-]+\.css$/);
    assert.equal((await fetchInPage(script)).value.type, "text/javascript");
    assert.equal((await fetchInPage(sheet)).value.type, "text/css");
    const icon = await fetchInPage("/icon.png");
    assert.deepEqual([icon.value.status, icon.value.type], [200, "image/png"]);
  });

  test("the avatar files answer GET and HEAD with status 200 from their own entries", async () => {
    for (const model of ["/model.vrm", "/ai.vrm"]) {
      const answers = await session.settle(
        `Promise.all([fetch("${model}"), fetch("${model}", { method: "HEAD" })]).then((rs) => rs.map((r) => [r.status, r.headers.get("content-type")]))`,
      );
      assert.deepEqual(answers.value, [[200, "model/gltf-binary"], [200, "model/gltf-binary"]], model);
    }
  });

  test("the window stays on the page when told to show anything else", async () => {
    const home = path.join(e2e.home, "models-nav.txt");
    fs.writeFileSync(home, "not a page");
    for (const target of ["file:///etc/hostname", await fileUrl(home)]) {
      await session.run("window.__e2eStayed = true; location.href = arguments[0];", target);
      // The refused navigation leaves this document in place, marker and all.
      await waitFor("the refusal to settle", async () => (await session.run("return document.readyState")) === "complete");
      assert.equal(await session.run("return window.__e2eStayed === true"), true, target);
      assert.equal(await session.url(), "hearthkin://localhost/index.html");
    }
  });

  test("no content security policy is sent", async () => {
    const answer = await session.settle("fetch('/').then((r) => r.headers.get('content-security-policy'))");
    assert.equal(answer.value, null);
  });
});

describe("the local-file scheme", () => {
  const outside = path.join(e2e.root, "outside");

  before(() => {
    fs.mkdirSync(path.join(e2e.home, "models/sub"), { recursive: true });
    fs.mkdirSync(outside, { recursive: true });
    fs.writeFileSync(path.join(e2e.home, "models/avatar.vrm"), "home model");
    fs.writeFileSync(path.join(e2e.home, "models/名前 with space.vrm"), "named model");
    fs.writeFileSync(path.join(e2e.downloads, "downloaded.vrm"), "downloaded model");
    fs.writeFileSync(path.join(outside, "secret.txt"), "secret");
    fs.rmSync(path.join(e2e.home, "link-out.txt"), { force: true });
    fs.symlinkSync(path.join(outside, "secret.txt"), path.join(e2e.home, "link-out.txt"));
  });

  test("files under HOME and the downloads folder are served", async () => {
    for (const [file, body] of [
      [path.join(e2e.home, "models/avatar.vrm"), "home model"],
      [path.join(e2e.home, "models/名前 with space.vrm"), "named model"],
      [path.join(e2e.home, "models/sub/../avatar.vrm"), "home model"],
      [path.join(e2e.downloads, "downloaded.vrm"), "downloaded model"],
    ]) {
      const url = await fileUrl(file);
      assert.match(url, /^hearthkin-file:\/\/localhost\/%2F/);
      const answer = await fetchInPage(url);
      assert.deepEqual([answer.value.status, answer.value.body], [200, body], file);
    }
  });

  test("files outside the scope are refused, however the path reaches them", async () => {
    for (const file of [
      path.join(outside, "secret.txt"),
      path.join(e2e.home, "link-out.txt"),
      `${e2e.home}/../outside/secret.txt`,
      `${e2e.home}/models/../../../${path.basename(e2e.root)}/outside/secret.txt`,
      "/etc/hostname",
      path.join(e2e.home, "models"),
    ]) {
      const answer = await fetchInPage(await fileUrl(file));
      assert.equal(answer.ok, true, file);
      assert.equal(answer.value.status, 403, file);
      assert.doesNotMatch(answer.value.body, /secret/, file);
    }
  });
});

describe("the opener", () => {
  const opened = () => (fs.existsSync(e2e.openedLog) ? fs.readFileSync(e2e.openedLog, "utf8") : "");

  test("javascript: and file: URLs are refused", async () => {
    for (const url of ["javascript:alert(1)", "file:///etc/passwd", "hearthkin://localhost/"]) {
      const answer = await session.settle("hearthkin.opener.openUrl(arguments[0])", url);
      assert.equal(answer.ok, false, url);
      assert.match(answer.error, /is not allowed: only http, https, mailto and tel URLs may be opened$/);
    }
    assert.doesNotMatch(opened(), /^(javascript|file|hearthkin):/m);
  });

  test("a link meant for a new browsing context goes to the system browser", async () => {
    await session.run(`const a = document.createElement("a");
      a.id = "e2e-link"; a.href = "https://www.example.com/e2e-link"; a.target = "_blank";
      a.textContent = "link"; a.style.cssText = "position:fixed;left:150px;top:200px;z-index:100";
      document.body.append(a);`);
    await session.click("#e2e-link");
    await waitFor("the system browser to be asked", () => opened().includes("https://www.example.com/e2e-link"));
    assert.equal(await session.url(), "hearthkin://localhost/index.html", "the view stays on the page");
    assert.equal((await session.settle("hearthkin.opener.openUrl('mailto:someone@example.com')")).ok, true);
    await waitFor("the mail link to be handed over", () => opened().includes("mailto:someone@example.com"));
  });
});

describe("the link handler", () => {
  const opened = () => (fs.existsSync(e2e.openedLog) ? fs.readFileSync(e2e.openedLog, "utf8") : "");

  async function addLink(id, href, { target = "", cancel = false, top = 240 } = {}) {
    await session.run(
      `const a = document.createElement("a");
       a.id = arguments[0]; a.href = arguments[1]; if (arguments[2]) a.target = arguments[2];
       a.textContent = arguments[0];
       a.style.cssText = "position:fixed;left:150px;z-index:100000;background:#fff;top:" + arguments[4] + "px";
       if (arguments[3]) a.addEventListener("click", (e) => e.preventDefault());
       document.body.append(a);`,
      id,
      href,
      target,
      cancel,
      top,
    );
  }

  test("a link the page has cancelled stays with the page; a ctrl-click on any link goes out", async () => {
    await addLink("e2e-cancelled", "https://www.example.com/cancelled", { target: "_blank", cancel: true, top: 240 });
    await addLink("e2e-plain", "https://www.example.com/ctrl-click", { top: 280 });
    await session.click("#e2e-cancelled");
    const box = await geometry(await programWindow());
    const link = await session.rect("#e2e-plain");
    const x = String(box.x + Math.round(link.x + 5));
    const y = String(box.y + Math.round(link.y + link.height / 2));
    await tool("xdotool", ["mousemove", "--sync", x, y, "keydown", "ctrl", "click", "1", "keyup", "ctrl"]);
    await waitFor("the ctrl-clicked link to be handed over", () => opened().includes("https://www.example.com/ctrl-click"));
    assert.ok(!opened().includes("/cancelled"));
    assert.equal(await session.url(), "hearthkin://localhost/index.html");
  });
});

describe("what the web view grants", () => {
  // Under automation WebKit grants its mock devices without asking the program, so only the
  // granted path is seen here; the refusals are unit-tested on media_request_allowed.
  test("the page can record from the microphone", async () => {
    const audio = await session.settle(
      "navigator.mediaDevices.getUserMedia({ audio: true }).then((s) => { const n = s.getAudioTracks().length; s.getTracks().forEach((t) => t.stop()); return n; })",
    );
    assert.deepEqual(audio, { ok: true, value: 1 });
  });

  test("local storage written in one run is there in the next", async () => {
    await session.run("localStorage.setItem('perchling.e2e.kept', 'from the first run')");
    // Close through the page, as the quit button does, so the program ends normally.
    await session.settle("hearthkin.window.close()").catch(() => {
      // The page goes away with the window; the driver may report that instead of an answer.
    });
    await waitFor("the program to end", async () => {
      try {
        await session.url();
        return false;
      } catch {
        return true;
      }
    });
    await session.end();
    session = await Session.start();
    await session.waitForPage();
    assert.equal(await session.run("return localStorage.getItem('perchling.e2e.kept')"), "from the first run");
  });
});
