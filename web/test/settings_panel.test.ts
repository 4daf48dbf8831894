import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import * as config from "../src/page_config";
import { createPageState } from "../src/page_state";
import * as prefs from "../src/preference_controls";
import * as settings from "../src/settings_panel";
import { installFakeShell, removeFakeShell } from "./fake_shell";
import { loadPageDocument } from "./page_document";

// A fresh state, as at a page load: the model preferences are read when the state is built.
async function loadPage() {
  loadPageDocument();
  return { settings, prefs, config, page: createPageState() };
}

function byId<T extends HTMLElement>(id: string): T {
  const element = document.getElementById(id);
  if (!element) {
    throw new Error(`#${id} missing`);
  }
  return element as T;
}

function typeInto(field: HTMLTextAreaElement | HTMLInputElement, value: string): void {
  field.value = value;
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

function fakeViewer() {
  return {
    setSpeaking: vi.fn(),
    setMouth: vi.fn(),
    setPhoneme: vi.fn(),
    setEmotion: vi.fn(),
    loadModel: vi.fn(async () => undefined),
    loadDefaultModel: vi.fn(async () => undefined),
    setModelFlip: vi.fn(),
    refreshRelaxPose: vi.fn(),
  };
}

beforeEach(() => {
  localStorage.clear();
  removeFakeShell();
});

afterEach(() => removeFakeShell());

describe("sanitizePersonaText", () => {
  const long = "あ".repeat(350);
  it.each([
    ["plain", "優しく話して", "優しく話して"],
    ["line breaks and tabs anywhere", "優しく\n丁寧に\tね\r", "優しく丁寧にね"],
    ["blanks at both ends", "  語尾はのだ  ", "語尾はのだ"],
    ["ideographic blanks at the ends", "\u3000語尾\u3000", "語尾"],
    ["inner blanks stay", "ゆっくり 話す", "ゆっくり 話す"],
    ["delete and NUL", "a\u007fb\u0000c", "abc"],
    ["cut to 300", long, "あ".repeat(300)],
    ["cut by characters, not code units", "😀".repeat(301), "😀".repeat(300)],
    ["control characters before the trim", "\n  text", "text"],
  ])("%s", async (_name, input, output) => {
    const { settings } = await loadPage();
    expect(settings.sanitizePersonaText(input)).toBe(output);
  });
});

describe("first start with nothing stored", () => {
  it("shows the defaults on every control", async () => {
    const loaded = await loadPage();
    await loaded.config.loadAndNormalizeConfig(loaded.page);
    const { prefs, settings } = loaded;
    prefs.initAlwaysOnTopToggle(loaded.page);
    prefs.initVolumeControls(loaded.page);
    prefs.initOpacitySlider(loaded.page);
    prefs.initInputOnlyToggle(loaded.page);
    prefs.initModelToggle(loaded.page);
    prefs.initFlipToggle(loaded.page);
    prefs.initArmRelaxSlider(loaded.page);
    prefs.initArmAutoSliders(loaded.page);
    settings.initVoiceSelect(loaded.page);
    settings.initPersonaControls(loaded.page);
    settings.initStatusSelect(loaded.page);
    settings.initGazeFollowToggle(loaded.page);

    expect(byId<HTMLInputElement>("volume-slider").value).toBe("80");
    expect(byId("mute-btn").textContent).toBe("ミュート: OFF");
    expect(byId<HTMLInputElement>("opacity-slider").value).toBe("100");
    expect(byId("input-only-toggle-btn").textContent).toBe("入力UIのみ: OFF");
    expect(byId("always-on-top-btn").textContent).toBe("常に前面: OFF");
    expect(byId<HTMLInputElement>("model-arm-relax").value).toBe("100");
    expect(byId<HTMLInputElement>("model-arm-forward").value).toBe("18");
    expect(byId<HTMLInputElement>("model-arm-outward").value).toBe("22");
    expect(byId<HTMLSelectElement>("voice-select").value).toBe("3");
    expect(byId<HTMLSelectElement>("voice-select").options[0]!.textContent).toBe("ずんだもん (3)");
    expect(byId<HTMLSelectElement>("voice-select").options).toHaveLength(25);
    expect(byId("voice-sample").textContent).toBe("例: ずんだもんです");
    expect(byId<HTMLSelectElement>("personality-select").value).toBe("zundamon");
    expect(byId("personality-custom-wrap").classList.contains("hidden")).toBe(true);
    expect(byId<HTMLSelectElement>("status-select").value).toBe("working");
    expect(byId<HTMLInputElement>("gaze-follow").checked).toBe(false);
    // Each switch and level is written back at start-up.
    expect(localStorage.getItem("perchling.audio.volume")).toBe("0.8");
    expect(localStorage.getItem("perchling.window.opacity")).toBe("1");
    expect(localStorage.getItem("perchling.window.alwaysOnTop")).toBe("0");
    expect(localStorage.getItem("perchling.model.flip")).toBe("0");
  });

  it("applies stored preferences with their clamps", async () => {
    localStorage.setItem("perchling.audio.volume", "abc");
    localStorage.setItem("perchling.audio.mute", "1");
    localStorage.setItem("perchling.window.opacity", "0.1");
    localStorage.setItem("perchling.ui.inputOnly", "1");
    localStorage.setItem("perchling.model.armAutoOutward", "5");
    const { prefs, page } = await loadPage();
    prefs.initVolumeControls(page);
    prefs.initOpacitySlider(page);
    prefs.initInputOnlyToggle(page);
    prefs.initArmAutoSliders(page);
    const app = document.querySelector<HTMLElement>(".app")!;
    expect(page.preferences.volumeLevel).toBe(0.8);
    expect(byId("mute-btn").getAttribute("aria-pressed")).toBe("true");
    expect(app.style.getPropertyValue("--window-opacity")).toBe("0.4");
    expect(byId<HTMLInputElement>("opacity-slider").value).toBe("40");
    expect(app.classList.contains("input-only")).toBe(true);
    expect(byId<HTMLInputElement>("model-arm-outward").value).toBe("300");
  });
});

describe("controls", () => {
  it("writes the output gain whenever it exists", async () => {
    const { prefs, page } = await loadPage();
    prefs.initVolumeControls(page);
    const gain = { gain: { value: 1 } } as unknown as GainNode;
    page.speechPlayer.outputGain = gain;
    typeInto(byId<HTMLInputElement>("volume-slider"), "35");
    expect(gain.gain.value).toBe(0.35);
    byId("mute-btn").click();
    expect(gain.gain.value).toBe(0);
    expect(localStorage.getItem("perchling.audio.mute")).toBe("1");
    byId("mute-btn").click();
    expect(gain.gain.value).toBe(0.35);
  });

  it("hides and shows the avatar, and shows it again at the next start", async () => {
    let loaded = await loadPage();
    loaded.prefs.initModelToggle(loaded.page);
    const eye = byId("model-toggle-btn");
    eye.click();
    expect(document.querySelector(".app")!.classList.contains("hide-vrm")).toBe(true);
    expect(eye.getAttribute("aria-pressed")).toBe("false");
    expect(eye.getAttribute("title")).toBe("モデル表示: OFF");

    loaded = await loadPage();
    loaded.prefs.initModelToggle(loaded.page);
    expect(document.querySelector(".app")!.classList.contains("hide-vrm")).toBe(false);
    expect(byId("model-toggle-btn").getAttribute("title")).toBe("モデル表示: ON");
  });

  it("sanitises the custom persona as it is typed and saves every input", async () => {
    const loaded = await loadPage();
    const shell = installFakeShell({
      get_config: () => loaded.config.defaultConfig,
      save_config: () => null,
    });
    await loaded.config.loadAndNormalizeConfig(loaded.page);
    loaded.settings.initPersonaControls(loaded.page);
    const select = byId<HTMLSelectElement>("personality-select");
    select.value = "custom";
    select.dispatchEvent(new Event("change"));
    expect(byId("personality-custom-wrap").classList.contains("hidden")).toBe(false);

    const text = byId<HTMLTextAreaElement>("personality-custom");
    typeInto(text, "やさしく\n");
    expect(text.value).toBe("やさしく");
    typeInto(text, "やさしく");
    const saves = shell.calls.filter((c) => c.command === "save_config");
    // One save at start-up, one for the preset, one per input event.
    expect(saves).toHaveLength(4);
    expect((saves[3]!.args.cfg as any).persona).toEqual({
      preset: "custom",
      custom_text: "やさしく",
    });
  });

  it("leaves no voice chosen for an id outside the list", async () => {
    const loaded = await loadPage();
    installFakeShell({
      get_config: () => ({
        ...loaded.config.defaultConfig,
        tts: { ...loaded.config.defaultConfig.tts, voice: "1" },
      }),
      save_config: () => null,
    });
    await loaded.config.loadAndNormalizeConfig(loaded.page);
    loaded.settings.initVoiceSelect(loaded.page);
    expect(byId<HTMLSelectElement>("voice-select").selectedIndex).toBe(-1);
    expect(byId("voice-sample").textContent).toBe("");
  });

  it("opens with Ctrl+comma from a text field and closes with Escape", async () => {
    const { settings } = await loadPage();
    settings.initSettingsDialog();
    const overlay = byId("settings-overlay");
    const input = byId<HTMLInputElement>("text-input");
    input.focus();
    const open = new KeyboardEvent("keydown", {
      key: ",",
      ctrlKey: true,
      bubbles: true,
      cancelable: true,
    });
    input.dispatchEvent(open);
    expect(open.defaultPrevented).toBe(true);
    expect(overlay.classList.contains("hidden")).toBe(false);
    expect(overlay.getAttribute("aria-hidden")).toBe("false");
    document.dispatchEvent(
      new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }),
    );
    expect(overlay.classList.contains("hidden")).toBe(true);
    expect(overlay.getAttribute("aria-hidden")).toBe("true");
  });

  it("lets Escape alone while only the account dialog is open", async () => {
    const { settings } = await loadPage();
    settings.initSettingsDialog();
    const account = byId("auth-overlay");
    account.classList.remove("hidden");
    const escape = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    document.dispatchEvent(escape);
    expect(escape.defaultPrevented).toBe(false);
    expect(account.classList.contains("hidden")).toBe(false);
  });
});

describe("model file picker", () => {
  it("is disabled outside the program", async () => {
    const { settings, page } = await loadPage();
    settings.initModelFilePicker(page);
    expect(byId<HTMLButtonElement>("model-file-choose").disabled).toBe(true);
    expect(byId<HTMLButtonElement>("model-file-reset").disabled).toBe(true);
    expect(byId("model-file-current").textContent).toBe(
      "現在: デスクトップアプリでのみ変更できます",
    );
  });

  it("stores a picked file, turns the flip off and loads it; the reset goes back", async () => {
    localStorage.setItem("perchling.model.flip", "1");
    const loaded = await loadPage();
    const shell = installFakeShell();
    shell.dialogAnswer = async () => ["/home/me/models/Alice.vrm"];
    const viewer = fakeViewer();
    loaded.page.viewerHandle = viewer;
    loaded.prefs.initFlipToggle(loaded.page);
    loaded.settings.initModelFilePicker(loaded.page);

    byId("model-file-choose").click();
    await vi.waitFor(() => expect(viewer.loadModel).toHaveBeenCalled());
    expect(shell.windowCalls.find((c) => c.operation === "open")?.argument).toEqual({
      title: "VRM/FBXモデルを選択",
      multiple: false,
      filters: [
        { name: "VRM/FBX", extensions: ["vrm", "fbx"] },
        { name: "All files", extensions: ["*"] },
      ],
    });
    expect(localStorage.getItem("perchling.model.customPath")).toBe("/home/me/models/Alice.vrm");
    expect(byId("model-file-current").textContent).toBe("現在: Alice.vrm");
    expect(viewer.setModelFlip).toHaveBeenLastCalledWith(false);
    expect(byId("model-flip-toggle").textContent).toBe("モデル向き反転: OFF");
    expect(viewer.loadModel).toHaveBeenCalledWith(
      `hearthkin-file://localhost/${encodeURIComponent("/home/me/models/Alice.vrm")}`,
    );

    byId("model-file-reset").click();
    await vi.waitFor(() => expect(viewer.loadDefaultModel).toHaveBeenCalled());
    expect(localStorage.getItem("perchling.model.customPath")).toBeNull();
    expect(byId("model-file-current").textContent).toBe("現在: デフォルト");
  });

  it.each([
    ["C:\\Users\\me\\Desktop\\bob.fbx", "現在: bob.fbx"],
    ["/home/me/dir/", "現在: /home/me/dir/"],
    [undefined, "現在: デフォルト"],
  ])("names %s as %s", async (path, line) => {
    const { settings } = await loadPage();
    settings.showModelFileName(path);
    expect(byId("model-file-current").textContent).toBe(line);
  });

  it("does nothing when the dialog is cancelled or fails", async () => {
    const loaded = await loadPage();
    const shell = installFakeShell();
    const viewer = fakeViewer();
    loaded.page.viewerHandle = viewer;
    loaded.settings.initModelFilePicker(loaded.page);
    shell.dialogAnswer = async () => null;
    byId("model-file-choose").click();
    shell.dialogAnswer = async () => {
      throw "dialog refused";
    };
    byId("model-file-choose").click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(viewer.loadModel).not.toHaveBeenCalled();
    expect(localStorage.getItem("perchling.model.customPath")).toBeNull();
  });
});

describe("always on top", () => {
  it("asks the window inside the program, and only switches the button outside", async () => {
    localStorage.setItem("perchling.window.alwaysOnTop", "1");
    let loaded = await loadPage();
    const shell = installFakeShell();
    loaded.prefs.initAlwaysOnTopToggle(loaded.page);
    expect(shell.windowCalls).toEqual([{ operation: "setAlwaysOnTop", argument: true }]);
    byId("always-on-top-btn").click();
    expect(shell.windowCalls.at(-1)).toEqual({ operation: "setAlwaysOnTop", argument: false });
    expect(localStorage.getItem("perchling.window.alwaysOnTop")).toBe("0");

    removeFakeShell();
    loaded = await loadPage();
    loaded.prefs.initAlwaysOnTopToggle(loaded.page);
    byId("always-on-top-btn").click();
    expect(byId("always-on-top-btn").textContent).toBe("常に前面: ON");
    expect(byId("always-on-top-btn").getAttribute("aria-pressed")).toBe("true");
    expect(localStorage.getItem("perchling.window.alwaysOnTop")).toBe("1");
  });
});
