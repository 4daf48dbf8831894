// The viewer end to end inside jsdom: real loaders, real VRM plug-in, real page markup and
// preferences; only the WebGL renderer is a stand-in (jsdom has no GPU) and the page's origin
// is a table of answers.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { PageState } from "../src/page_state";
import { installFakeShell, removeFakeShell } from "./fake_shell";
import boxFbxText from "./fixtures/box.fbx?raw";
import { buildPlainGltf, buildTinyVrm } from "./fixtures/tiny_vrm";
import { loadPageDocument } from "./page_document";

interface Compiled {
  root: unknown;
  // Whether the compiled model was in the scene yet, and how many lights that scene held.
  rootInScene: boolean;
  lights: number;
}

const renderers = vi.hoisted(() => ({
  fail: null as string | null,
  made: [] as Array<{
    params: unknown;
    sizes: unknown[][];
    ratios: number[];
    frames: number;
    compiled: Compiled[];
  }>,
}));

vi.mock("three", async (importOriginal) => {
  const three = await importOriginal<typeof import("three")>();
  class StandInRenderer {
    outputColorSpace = "";
    toneMapping = -1;
    clearColor: unknown[] = [];
    record: (typeof renderers.made)[number];
    domElement: HTMLCanvasElement;
    constructor(params: { canvas: HTMLCanvasElement }) {
      if (renderers.fail) {
        throw new Error(renderers.fail);
      }
      this.domElement = params.canvas;
      this.record = { params, sizes: [], ratios: [], frames: 0, compiled: [] };
      renderers.made.push(this.record);
    }
    setClearColor(...args: unknown[]) {
      this.clearColor = args;
    }
    setPixelRatio(ratio: number) {
      this.record.ratios.push(ratio);
    }
    setSize(...args: unknown[]) {
      this.record.sizes.push(args);
    }
    render() {
      this.record.frames += 1;
    }
    async compileAsync(
      root: InstanceType<typeof three.Object3D>,
      _camera: unknown,
      target: InstanceType<typeof three.Scene>,
    ) {
      let lights = 0;
      target.traverse((object) => {
        lights += (object as { isLight?: boolean }).isLight ? 1 : 0;
      });
      this.record.compiled.push({
        root,
        rootInScene: root.parent === target,
        lights,
      });
    }
  }
  return { ...three, WebGLRenderer: StandInRenderer };
});

type Answer = number | ArrayBuffer | Error | (() => Promise<ArrayBuffer>);

interface Origin {
  files: Record<string, Answer>;
  heads: string[];
  gets: string[];
  // The status text at the moment of each HEAD request.
  statusAtHead: string[];
}

let origin: Origin;

const fbxBytes = () => new TextEncoder().encode(boxFbxText).buffer as ArrayBuffer;
const vrm0 = () => buildTinyVrm({ version: "0", expressions: ["happy", "blink"] });
const vrm1 = () => buildTinyVrm({ version: "1", expressions: ["happy", "blink"] });

class StandInRequest {
  url: string;
  constructor(url: string) {
    this.url = String(url);
  }
}

function answerFor(path: string): Answer {
  return origin.files[path] ?? 404;
}

async function standInFetch(input: string | StandInRequest, init?: { method?: string }) {
  const url = typeof input === "string" ? input : input.url;
  const path = url.replace(/[?&]t=\d+$/, "");
  if (init?.method === "HEAD") {
    origin.heads.push(path);
    origin.statusAtHead.push(statusText());
    const answer = answerFor(path);
    if (answer instanceof Error) {
      throw answer;
    }
    return { status: typeof answer === "number" ? answer : 200 };
  }
  origin.gets.push(url);
  let answer = answerFor(path);
  if (answer instanceof Error) {
    throw answer;
  }
  if (typeof answer === "function") {
    answer = await answer();
  }
  if (typeof answer === "number") {
    return {
      status: answer,
      statusText: answer === 404 ? "Not Found" : "Error",
      url,
      body: undefined,
    };
  }
  const bytes = answer;
  return { status: 200, url, body: undefined, arrayBuffer: async () => bytes };
}

let frameQueue: FrameRequestCallback[] = [];

function statusBox(): HTMLElement {
  return document.getElementById("vrm-fallback")!;
}

function statusText(): string {
  let text = "";
  statusBox().childNodes.forEach((node) => {
    text += node.nodeName === "BR" ? "\n" : (node.textContent ?? "");
  });
  return text;
}

function statusShown(): boolean {
  return statusBox().style.display !== "none";
}

// The page state the viewer of the current test was given.
let page: PageState;

async function loadViewerModule() {
  const [viewer, state] = await Promise.all([import("../src/viewer"), import("../src/page_state")]);
  page = state.createPageState();
  return { createAvatarViewer: () => viewer.createAvatarViewer(page) };
}

function snapshot() {
  const seam = window.hearthkinViewer;
  if (!seam) {
    throw new Error("the automation seam is not there");
  }
  return seam.snapshot();
}

async function settled(condition: () => boolean): Promise<void> {
  await vi.waitFor(() => {
    if (!condition()) {
      throw new Error("not yet");
    }
  });
}

beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
  loadPageDocument();
  renderers.fail = null;
  renderers.made = [];
  origin = { files: {}, heads: [], gets: [], statusAtHead: [] };
  frameQueue = [];
  vi.stubGlobal("Request", StandInRequest);
  vi.stubGlobal("fetch", vi.fn(standInFetch));
  vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => {
    frameQueue.push(callback);
    return frameQueue.length;
  });
  Object.defineProperty(navigator, "webdriver", { value: true, configurable: true });
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  removeFakeShell();
  delete window.hearthkinViewer;
});

describe("creation", () => {
  it("gives none, and shows nothing, without the canvas or the status box", async () => {
    document.getElementById("vrm-canvas")!.remove();
    const before = statusText();
    const { createAvatarViewer } = await loadViewerModule();
    expect(createAvatarViewer()).toBeUndefined();
    expect(statusText()).toBe(before);
    expect(origin.heads).toEqual([]);
  });

  it("shows the WebGL failure, sends no request and keeps the stored path when the renderer fails", async () => {
    renderers.fail = "Error creating WebGL context.";
    localStorage.setItem("perchling.model.customPath", "/home/u/mine.vrm");
    const { createAvatarViewer } = await loadViewerModule();
    expect(createAvatarViewer()).toBeUndefined();
    expect(statusText()).toBe("WebGL初期化に失敗しました: Error creating WebGL context.");
    expect(statusShown()).toBe(true);
    expect(frameQueue).toEqual([]);
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(origin.heads).toEqual([]);
    expect(localStorage.getItem("perchling.model.customPath")).toBe("/home/u/mine.vrm");
  });

  it("asks for a transparent, antialiased, high-performance view and sends the first probe at once", async () => {
    origin.files["/model.vrm"] = vrm0();
    const { createAvatarViewer } = await loadViewerModule();
    const handle = createAvatarViewer();
    expect(handle).toBeDefined();
    expect(renderers.made[0]?.params).toMatchObject({
      antialias: true,
      alpha: true,
      powerPreference: "high-performance",
    });
    expect(origin.heads).toEqual(["/model.vrm"]);
    expect(origin.statusAtHead).toEqual(["モデル読み込み中…"]);
    expect(frameQueue).toHaveLength(1);
  });

  it("sizes the drawing buffer from the .app box: 0 x 0 as 1 x 1, a pixel ratio of 3 as 2", async () => {
    vi.stubGlobal("devicePixelRatio", 3);
    const { createAvatarViewer } = await loadViewerModule();
    createAvatarViewer();
    expect(renderers.made[0]?.sizes[0]).toEqual([1, 1, false]);
    expect(renderers.made[0]?.ratios[0]).toBe(2);
  });

  it("exposes nothing on the window unless WebDriver drives the page", async () => {
    Object.defineProperty(navigator, "webdriver", { value: false, configurable: true });
    const { createAvatarViewer } = await loadViewerModule();
    expect(createAvatarViewer()).toBeDefined();
    expect(window.hearthkinViewer).toBeUndefined();
  });

  it("keeps rendering every frame, with or without a model", async () => {
    const { createAvatarViewer } = await loadViewerModule();
    createAvatarViewer();
    for (let i = 0; i < 3; i += 1) {
      frameQueue.shift()?.(0);
    }
    expect(renderers.made[0]?.frames).toBe(3);
    expect(frameQueue).toHaveLength(1);
  });
});

describe("the default model search", () => {
  it("loads the default avatar, turned by pi, relaxed, with flip on and arm relax 1 stored", async () => {
    origin.files["/model.vrm"] = vrm0();
    const { createAvatarViewer } = await loadViewerModule();
    createAvatarViewer();
    await settled(() => !statusShown());
    expect(origin.heads).toEqual(["/model.vrm"]);
    expect(origin.gets[0]).toMatch(/^\/model\.vrm\?t=\d+$/);
    const shown = snapshot();
    expect(shown).toMatchObject({
      model: "vrm",
      vrmVersion: "0",
      isCustomModel: false,
      autoArmActive: false,
      relaxPose: true,
    });
    expect(shown.turn).toBeCloseTo(Math.PI, 9);
    expect(localStorage.getItem("perchling.model.flip")).toBe("1");
    expect(localStorage.getItem("perchling.model.armRelax")).toBe("1");
    expect(document.getElementById("model-flip-toggle")?.textContent).toBe("モデル向き反転: ON");
  });

  it("frames the head lowered by 8 % of the model's height, straight in front", async () => {
    origin.files["/model.vrm"] = vrm0();
    const { createAvatarViewer } = await loadViewerModule();
    createAvatarViewer();
    await settled(() => !statusShown());
    const { framingTarget, camera } = snapshot();
    // The tiny model's head bone stands at 1.45, its box is 1.6 tall and 0.5 wide.
    expect(framingTarget?.[1]).toBeCloseTo(1.45 - 0.08 * 1.6, 6);
    expect(camera[0]).toBeCloseTo(framingTarget![0], 9);
    expect(camera[1]).toBeCloseTo(framingTarget![1], 9);
    expect(camera[2] - framingTarget![2]).toBeCloseTo(0.65 * 1.6 * 1.959327, 4);
  });

  it("falls back on /ai.vrm after a 404, turned by pi like the default avatar", async () => {
    origin.files["/ai.vrm"] = vrm1();
    const { createAvatarViewer } = await loadViewerModule();
    createAvatarViewer();
    await settled(() => !statusShown());
    expect(origin.heads).toEqual(["/model.vrm", "/ai.vrm"]);
    expect(snapshot()).toMatchObject({ model: "vrm", vrmVersion: "1" });
    expect(snapshot().turn).toBeCloseTo(Math.PI, 9);
  });

  it.each([
    {
      name: "four 404s",
      files: {},
      notes: "/model.vrm -> 404 / /ai.vrm -> 404 / /model.fbx -> 404 / /ai.fbx -> 404",
    },
    { name: "a 500", files: { "/model.vrm": 500 }, notes: "/model.vrm -> 500" },
    {
      name: "an origin that answers the document for every path",
      files: {
        "/model.vrm": new TextEncoder().encode("<!doctype html><html></html>")
          .buffer as ArrayBuffer,
      },
      notes: "/model.vrm -> 200",
    },
  ])("ends with the not-found text after $name", async ({ files, notes }) => {
    Object.assign(origin.files, files);
    const { createAvatarViewer } = await loadViewerModule();
    const handle = createAvatarViewer();
    await settled(() => statusText().startsWith("モデルが見つかりません"));
    expect(statusText()).toBe(
      "モデルが見つかりません。次の場所に配置してください:\n- hearth-kin/public/model.vrm\n" +
        `（または hearth-kin/public/ai.vrm / model.fbx / ai.fbx）\n\nチェック結果: ${notes}`,
    );
    expect(statusShown()).toBe(true);
    expect(snapshot().model).toBeNull();
    // The handle keeps working: a later load can still succeed.
    origin.files["/later.vrm"] = vrm0();
    await handle!.loadModel("/later.vrm");
    expect(snapshot().model).toBe("vrm");
    expect(statusShown()).toBe(false);
  });

  it("notes a failed probe request and goes on", async () => {
    origin.files["/model.vrm"] = new TypeError("Load failed");
    origin.files["/ai.vrm"] = vrm1();
    const { createAvatarViewer } = await loadViewerModule();
    createAvatarViewer();
    await settled(() => !statusShown());
    expect(origin.heads).toEqual(["/model.vrm", "/ai.vrm"]);
    expect(snapshot().vrmVersion).toBe("1");
  });
});

describe("the stored model at start-up", () => {
  beforeEach(() => {
    installFakeShell();
  });

  const fileUrl = (path: string) => `hearthkin-file://localhost/${encodeURIComponent(path)}`;

  it("loads a stored VRM through the local-file URL as the user's own, unflipped, auto-arm on", async () => {
    localStorage.setItem("perchling.model.customPath", "/home/u/Mine.vrm");
    localStorage.setItem("perchling.model.flip", "0");
    origin.files[fileUrl("/home/u/Mine.vrm")] = vrm1();
    const { createAvatarViewer } = await loadViewerModule();
    createAvatarViewer();
    await settled(() => !statusShown());
    expect(origin.heads).toEqual([]);
    expect(origin.gets[0]).toMatch(
      /^hearthkin-file:\/\/localhost\/%2Fhome%2Fu%2FMine\.vrm\?t=\d+$/,
    );
    expect(snapshot()).toMatchObject({
      model: "vrm",
      isCustomModel: true,
      autoArmActive: true,
      relaxPose: false,
      turn: 0,
    });
    expect(localStorage.getItem("perchling.model.customPath")).toBe("/home/u/Mine.vrm");
  });

  it("forgets a stored path whose file is gone and runs the default search", async () => {
    localStorage.setItem("perchling.model.customPath", "/home/u/gone.vrm");
    localStorage.setItem("perchling.model.flip", "0");
    localStorage.setItem("perchling.model.armRelax", "0.3");
    origin.files["/model.vrm"] = vrm0();
    const { createAvatarViewer } = await loadViewerModule();
    createAvatarViewer();
    await settled(() => snapshot().model === "vrm");
    const failure = origin.statusAtHead[0] ?? "";
    expect(failure).toMatch(/^VRM読み込みに失敗しました: .*404.*\n/);
    expect(
      failure.endsWith(
        `\nURL: ${fileUrl("/home/u/gone.vrm")}\nチェック結果: custom: /home/u/gone.vrm`,
      ),
    ).toBe(true);
    expect(localStorage.getItem("perchling.model.customPath")).toBeNull();
    expect(localStorage.getItem("perchling.model.flip")).toBe("1");
    expect(localStorage.getItem("perchling.model.armRelax")).toBe("1");
    expect(snapshot()).toMatchObject({ isCustomModel: false, relaxPose: true });
  });

  it("forgets a stored glTF without VRM data the same way", async () => {
    localStorage.setItem("perchling.model.customPath", "/home/u/plain.glb");
    origin.files[fileUrl("/home/u/plain.glb")] = buildPlainGltf();
    origin.files["/model.vrm"] = vrm0();
    const { createAvatarViewer } = await loadViewerModule();
    createAvatarViewer();
    await settled(() => snapshot().model === "vrm");
    expect(origin.statusAtHead[0]).toBe("VRMの読み込みに失敗しました（VRMとして解釈できない）");
    expect(localStorage.getItem("perchling.model.customPath")).toBeNull();
  });

  it("reads a stored file ending in .FBX with the FBX loader and stands it 1.6 tall", async () => {
    localStorage.setItem("perchling.model.customPath", "/home/u/Box.FBX");
    origin.files[fileUrl("/home/u/Box.FBX")] = fbxBytes();
    const { createAvatarViewer } = await loadViewerModule();
    const handle = createAvatarViewer()!;
    await settled(() => !statusShown());
    expect(snapshot()).toMatchObject({
      model: "fbx",
      framingTarget: null,
      relaxPose: false,
      autoArmActive: false,
    });
    // The fixture box is 3.2 tall.
    expect(snapshot().scale).toBeCloseTo(0.5, 6);
    handle.setModelFlip(true);
    expect(snapshot().turn).toBeCloseTo(Math.PI, 9);
    handle.refreshRelaxPose();
    expect(snapshot()).toMatchObject({ relaxPose: false, autoArmActive: false });
  });
});

describe("loads through the handle", () => {
  async function viewerWithDefault() {
    origin.files["/model.vrm"] = vrm0();
    const viewer = await loadViewerModule();
    const handle = viewer.createAvatarViewer()!;
    await settled(() => !statusShown());
    return handle;
  }

  it("shows the loading text at once and the user's own model afterwards", async () => {
    const handle = await viewerWithDefault();
    origin.files["/home/u/mine.vrm"] = vrm1();
    const loading = handle.loadModel("/home/u/mine.vrm");
    expect(statusText()).toBe("モデル読み込み中…");
    expect(statusShown()).toBe(true);
    await loading;
    expect(statusShown()).toBe(false);
    expect(snapshot()).toMatchObject({
      model: "vrm",
      vrmVersion: "1",
      isCustomModel: true,
      autoArmActive: true,
    });
  });

  it("keeps the model on show after a glTF without VRM data", async () => {
    const handle = await viewerWithDefault();
    origin.files["/home/u/plain.gltf"] = buildPlainGltf();
    await handle.loadModel("/home/u/plain.gltf");
    expect(statusText()).toBe("VRMの読み込みに失敗しました（VRMとして解釈できない）");
    expect(snapshot()).toMatchObject({
      model: "vrm",
      vrmVersion: "0",
      isCustomModel: false,
      relaxPose: true,
    });
  });

  it("tells a failed download with the URL without its time stamp, and keeps the model", async () => {
    const handle = await viewerWithDefault();
    await handle.loadModel("/missing.vrm?v=2");
    expect(origin.gets.at(-1)).toMatch(/^\/missing\.vrm\?v=2&t=\d+$/);
    expect(statusText()).toMatch(
      /^VRM読み込みに失敗しました: .+\nURL: \/missing\.vrm\?v=2\nチェック結果: custom$/,
    );
    expect(snapshot().model).toBe("vrm");
  });

  it("tells a broken FBX file with its URL and keeps the model", async () => {
    const handle = await viewerWithDefault();
    origin.files["/home/u/broken.fbx"] = new TextEncoder().encode("not an fbx at all")
      .buffer as ArrayBuffer;
    await handle.loadModel("/home/u/broken.fbx");
    expect(statusText()).toMatch(/^FBX読み込みに失敗しました: .+\nURL: \/home\/u\/broken\.fbx$/);
    expect(snapshot().model).toBe("vrm");
  });

  it("keeps the auto-arm pose of the user's own model when a later load fails", async () => {
    const handle = await viewerWithDefault();
    origin.files["/home/u/mine.vrm"] = vrm1();
    await handle.loadModel("/home/u/mine.vrm");
    await handle.loadModel("/home/u/gone.vrm");
    expect(snapshot()).toMatchObject({ isCustomModel: true, autoArmActive: true });
  });

  it("shows the newest load when an older one ends later", async () => {
    const handle = await viewerWithDefault();
    let release: () => void = () => undefined;
    const slow = new Promise<void>((resolve) => {
      release = resolve;
    });
    origin.files["/slow.fbx"] = async () => {
      await slow;
      return fbxBytes();
    };
    origin.files["/fast.vrm"] = vrm1();
    const older = handle.loadModel("/slow.fbx");
    await handle.loadModel("/fast.vrm");
    release();
    await older;
    expect(snapshot()).toMatchObject({ model: "vrm", vrmVersion: "1" });
    expect(statusShown()).toBe(false);
  });

  it("compiles each model's shaders with the scene's five lights before the model enters it", async () => {
    const handle = await viewerWithDefault();
    origin.files["/home/u/box.fbx"] = fbxBytes();
    await handle.loadModel("/home/u/box.fbx");
    const compiled = renderers.made[0]?.compiled ?? [];
    expect(compiled.map(({ rootInScene, lights }) => ({ rootInScene, lights }))).toEqual([
      { rootInScene: false, lights: 5 },
      { rootInScene: false, lights: 5 },
    ]);
    expect(compiled[1]?.root).toBe(window.hearthkinViewer!.modelRoot());
  });

  it("reads the model on show afresh, as it was loaded, when a lost context comes back", async () => {
    const handle = await viewerWithDefault();
    origin.files["/home/u/mine.vrm"] = vrm1();
    await handle.loadModel("/home/u/mine.vrm");
    const before = window.hearthkinViewer!.modelRoot();
    document.getElementById("vrm-canvas")!.dispatchEvent(new Event("webglcontextrestored"));
    expect(snapshot().model).toBeNull();
    await settled(() => snapshot().model === "vrm");
    expect(origin.gets.at(-1)).toMatch(/^\/home\/u\/mine\.vrm\?t=\d+$/);
    expect(window.hearthkinViewer!.modelRoot()).not.toBe(before);
    expect(snapshot()).toMatchObject({ vrmVersion: "1", isCustomModel: true, autoArmActive: true });
  });

  it("releases the geometries and materials of a replaced model", async () => {
    const handle = await viewerWithDefault();
    const firstRoot = window.hearthkinViewer!.modelRoot()!;
    const disposed: string[] = [];
    firstRoot.traverse((object) => {
      const mesh = object as unknown as {
        geometry?: { addEventListener: Function };
        material?: unknown;
      };
      mesh.geometry?.addEventListener("dispose", () => disposed.push("geometry"));
      const materials = ([] as unknown[]).concat(mesh.material ?? []);
      for (const material of materials as Array<{ addEventListener: Function }>) {
        material.addEventListener("dispose", () => disposed.push("material"));
      }
    });
    origin.files["/other.vrm"] = vrm1();
    await handle.loadModel("/other.vrm");
    expect(disposed).toContain("geometry");
    expect(disposed).toContain("material");
  });

  it("turns the model on show at once when the default search starts again", async () => {
    const handle = await viewerWithDefault();
    page.viewerHandle = handle;
    origin.files["/home/u/box.fbx"] = fbxBytes();
    const { setFlipPref } = await import("../src/preference_controls");
    setFlipPref(page, false);
    await handle.loadModel("/home/u/box.fbx");
    expect(snapshot().turn).toBe(0);
    const search = handle.loadDefaultModel();
    expect(snapshot()).toMatchObject({ model: "fbx" });
    expect(snapshot().turn).toBeCloseTo(Math.PI, 9);
    await search;
    expect(snapshot()).toMatchObject({ model: "vrm", isCustomModel: false });
    page.viewerHandle = undefined;
  });
});

describe("the setters", () => {
  it("store their values before any model, clamping the mouth level", async () => {
    const { createAvatarViewer } = await loadViewerModule();
    const handle = createAvatarViewer()!;
    handle.setEmotion("happy");
    handle.setModelFlip(true);
    handle.refreshRelaxPose();
    expect(snapshot()).toMatchObject({ emotion: "happy", model: null, turn: null });
    for (const [level, stored] of [
      [2, 1],
      [-1, 0],
      [0.4, 0.4],
      [Number.NaN, 0],
      [Number.POSITIVE_INFINITY, 1],
    ]) {
      handle.setMouth(level as number);
      expect(snapshot().mouthLevel).toBe(stored);
    }
  });

  it("follows the pointer over the canvas, clamped to the canvas box", async () => {
    const { createAvatarViewer } = await loadViewerModule();
    createAvatarViewer();
    const canvas = document.getElementById("vrm-canvas")!;
    canvas.getBoundingClientRect = () => ({ left: 0, top: 0, width: 380, height: 520 }) as DOMRect;
    const move = (x: number, y: number) =>
      canvas.dispatchEvent(new MouseEvent("pointermove", { clientX: x, clientY: y }));
    move(380, 0);
    expect(gaze()).toEqual({ tx: 1, ty: -1 });
    move(95, 390);
    expect(gaze()).toEqual({ tx: -0.5, ty: 0.5 });
  });
});

function gaze(): { tx: number; ty: number } {
  const { tx, ty } = snapshot().gaze;
  return { tx, ty };
}
