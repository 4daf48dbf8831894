import { afterEach, beforeEach, describe, expect, it } from "vitest";

import * as configModule from "../src/page_config";
import { createPageState, type PageState } from "../src/page_state";
import { installFakeShell, removeFakeShell } from "./fake_shell";

type ConfigModule = typeof import("../src/page_config");

// The state of the page that the current test started, as at a page load.
let page: PageState;

async function freshConfigModule(): Promise<ConfigModule> {
  page = createPageState();
  return configModule;
}

function validConfig(mod: ConfigModule): Record<string, unknown> {
  return JSON.parse(JSON.stringify(mod.defaultConfig));
}

beforeEach(() => {
  localStorage.clear();
  removeFakeShell();
});

afterEach(() => removeFakeShell());

// Stands for the build's default engine address, which the test cannot know in advance.
const defaultVoicevox = Symbol("default engine address");

describe("normalizeConfig", () => {
  // Each case: a change to a valid configuration, and the value the path must hold afterwards.
  const cases: {
    name: string;
    edit: (cfg: Record<string, any>) => void;
    path: string;
    expected: unknown;
  }[] = [
    {
      name: "other engine",
      edit: (c) => (c.tts.engine = "say"),
      path: "tts.engine",
      expected: "voicevox",
    },
    {
      name: "empty engine address",
      edit: (c) => (c.tts.base_url = ""),
      path: "tts.base_url",
      expected: defaultVoicevox,
    },
    {
      name: "missing engine address",
      edit: (c) => delete c.tts.base_url,
      path: "tts.base_url",
      expected: defaultVoicevox,
    },
    {
      name: "own engine address",
      edit: (c) => (c.tts.base_url = "http://127.0.0.1:50021"),
      path: "tts.base_url",
      expected: "http://127.0.0.1:50021",
    },
    { name: "empty voice", edit: (c) => (c.tts.voice = ""), path: "tts.voice", expected: "3" },
    {
      name: "voice with a letter",
      edit: (c) => (c.tts.voice = "12a"),
      path: "tts.voice",
      expected: "3",
    },
    {
      name: "voice with a blank",
      edit: (c) => (c.tts.voice = " 12"),
      path: "tts.voice",
      expected: "3",
    },
    { name: "negative voice", edit: (c) => (c.tts.voice = "-1"), path: "tts.voice", expected: "3" },
    { name: "wide digits", edit: (c) => (c.tts.voice = "１２"), path: "tts.voice", expected: "3" },
    {
      name: "voice as a number",
      edit: (c) => (c.tts.voice = 12),
      path: "tts.voice",
      expected: "3",
    },
    { name: "digits only", edit: (c) => (c.tts.voice = "12"), path: "tts.voice", expected: "12" },
    { name: "rate untouched", edit: (c) => (c.tts.rate = -7), path: "tts.rate", expected: -7 },
    {
      name: "missing persona",
      edit: (c) => delete c.persona,
      path: "persona",
      expected: { preset: "zundamon", custom_text: "" },
    },
    {
      name: "empty preset",
      edit: (c) => (c.persona.preset = ""),
      path: "persona.preset",
      expected: "zundamon",
    },
    {
      name: "kept preset",
      edit: (c) => (c.persona.preset = "custom"),
      path: "persona.preset",
      expected: "custom",
    },
    {
      name: "custom text not a string",
      edit: (c) => (c.persona.custom_text = 5),
      path: "persona.custom_text",
      expected: "",
    },
    { name: "empty status", edit: (c) => (c.status = ""), path: "status", expected: "working" },
    { name: "missing status", edit: (c) => delete c.status, path: "status", expected: "working" },
    { name: "kept status", edit: (c) => (c.status = "gaming"), path: "status", expected: "gaming" },
    {
      name: "missing proactive",
      edit: (c) => delete c.proactive,
      path: "proactive",
      expected: { enabled: false, interval_minutes: 120, daily_max: 100 },
    },
    {
      name: "switch not a boolean",
      edit: (c) => (c.proactive.enabled = "true"),
      path: "proactive.enabled",
      expected: false,
    },
    {
      name: "switch on",
      edit: (c) => (c.proactive.enabled = true),
      path: "proactive.enabled",
      expected: true,
    },
    {
      name: "interval below 5",
      edit: (c) => (c.proactive.interval_minutes = 4),
      path: "proactive.interval_minutes",
      expected: 120,
    },
    {
      name: "interval 5",
      edit: (c) => (c.proactive.interval_minutes = 5),
      path: "proactive.interval_minutes",
      expected: 5,
    },
    {
      name: "interval as text",
      edit: (c) => (c.proactive.interval_minutes = "30"),
      path: "proactive.interval_minutes",
      expected: 120,
    },
    {
      name: "daily max 0",
      edit: (c) => (c.proactive.daily_max = 0),
      path: "proactive.daily_max",
      expected: 100,
    },
    {
      name: "daily max 250",
      edit: (c) => (c.proactive.daily_max = 250),
      path: "proactive.daily_max",
      expected: 250,
    },
    {
      name: "gaze not a boolean",
      edit: (c) => (c.gaze_follow_cursor = 1),
      path: "gaze_follow_cursor",
      expected: false,
    },
    {
      name: "gaze on",
      edit: (c) => (c.gaze_follow_cursor = true),
      path: "gaze_follow_cursor",
      expected: true,
    },
    {
      name: "memory untouched",
      edit: (c) => (c.memory = { enabled: "no", max_recent_turns: -1 }),
      path: "memory",
      expected: { enabled: "no", max_recent_turns: -1 },
    },
    {
      name: "provider left to the loader",
      edit: (c) => (c.provider = "grok"),
      path: "provider",
      expected: "grok",
    },
  ];

  it.each(cases)("$name", async ({ edit, path, expected }) => {
    const mod = await freshConfigModule();
    const cfg = validConfig(mod);
    edit(cfg);
    mod.normalizeConfig(cfg as never);
    const value = path.split(".").reduce<any>((node, key) => node?.[key], cfg);
    expect(value).toEqual(expected === defaultVoicevox ? mod.defaultConfig.tts.base_url : expected);
  });

  it("leaves a valid configuration as it is", async () => {
    const mod = await freshConfigModule();
    const cfg = validConfig(mod);
    mod.normalizeConfig(cfg as never);
    expect(cfg).toEqual(mod.defaultConfig);
  });
});

describe("loadAndNormalizeConfig inside the program", () => {
  it("saves a grok configuration twice and holds open_ai afterwards", async () => {
    const mod = await freshConfigModule();
    const stored = {
      ...validConfig(mod),
      provider: "grok",
      tts: { engine: "say", base_url: "", voice: "x", rate: 180 },
    };
    const saves: Record<string, any>[] = [];
    installFakeShell({
      get_config: () => stored,
      save_config: (args) => void saves.push(JSON.parse(JSON.stringify(args.cfg))),
    });
    await mod.loadAndNormalizeConfig(page);
    expect(saves).toHaveLength(2);
    // The first save carries only the provider change.
    expect(saves[0]!.provider).toBe("open_ai");
    expect(saves[0]!.tts.engine).toBe("say");
    expect(saves[1]!.tts).toMatchObject({ engine: "voicevox", voice: "3" });
    expect(page.pageConfig?.provider).toBe("open_ai");
  });

  it("saves once when the provider is already open_ai, and ignores a failing save", async () => {
    const mod = await freshConfigModule();
    const shell = installFakeShell({
      get_config: () => validConfig(mod),
      save_config: () => {
        throw "io error: disk full";
      },
    });
    await expect(mod.loadAndNormalizeConfig(page)).resolves.toBeUndefined();
    expect(shell.calls.map((c) => c.command)).toEqual(["get_config", "save_config"]);
    expect(page.pageConfig).toEqual(mod.defaultConfig);
  });

  it("falls back to the stored copy when get_config fails", async () => {
    const mod = await freshConfigModule();
    const copy = { ...validConfig(mod), status: "gaming" };
    localStorage.setItem("perchling_config", JSON.stringify(copy));
    installFakeShell({
      get_config: () => {
        throw "cfg lock poisoned";
      },
      save_config: () => null,
    });
    await mod.loadAndNormalizeConfig(page);
    expect(page.pageConfig?.status).toBe("gaming");
  });
});

describe("loadAndNormalizeConfig outside the program", () => {
  it("starts from the defaults and keeps changes across reloads", async () => {
    let mod = await freshConfigModule();
    await mod.loadAndNormalizeConfig(page);
    expect(page.pageConfig).toEqual(mod.defaultConfig);
    page.pageConfig!.persona.preset = "normal";
    await mod.persistConfig(page);

    mod = await freshConfigModule();
    await mod.loadAndNormalizeConfig(page);
    expect(page.pageConfig?.persona.preset).toBe("normal");
  });

  it("does not change the built-in defaults through the working copy", async () => {
    const mod = await freshConfigModule();
    await mod.loadAndNormalizeConfig(page);
    page.pageConfig!.status = "idle";
    expect(mod.defaultConfig.status).toBe("working");
  });

  it.each(["{not json", "[1,2]", "null", '"text"'])(
    "uses the defaults for the unusable copy %s",
    async (text) => {
      const mod = await freshConfigModule();
      localStorage.setItem("perchling_config", text);
      await mod.loadAndNormalizeConfig(page);
      expect(page.pageConfig).toEqual(mod.defaultConfig);
    },
  );

  it("gives a stored copy without its speech record the default one", async () => {
    const mod = await freshConfigModule();
    const copy = validConfig(mod);
    delete copy.tts;
    localStorage.setItem("perchling_config", JSON.stringify(copy));
    await mod.loadAndNormalizeConfig(page);
    expect(page.pageConfig?.tts).toEqual(mod.defaultConfig.tts);
  });

  it("persists nothing before a configuration exists", async () => {
    const mod = await freshConfigModule();
    await mod.persistConfig(page);
    expect(localStorage.getItem("perchling_config")).toBeNull();
  });
});
