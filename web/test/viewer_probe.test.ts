import { describe, expect, it } from "vitest";

import { isCustomLoad, isFbxUrl, withCacheBuster } from "../src/viewer/cache_buster";
import { defaultModelCandidates, probeDefaultModel, type HeadRequest } from "../src/viewer/probe";
import { fbxFailedText, notFoundText, vrmFailedText } from "../src/viewer/status_texts";

// Answers HEAD requests from a table; a missing entry is a failed request.
function answering(table: Record<string, number | Error>): { head: HeadRequest; asked: string[] } {
  const asked: string[] = [];
  const head: HeadRequest = async (path) => {
    asked.push(path);
    const answer = table[path];
    if (answer === undefined || answer instanceof Error) {
      throw answer ?? new TypeError("Load failed");
    }
    return { status: answer };
  };
  return { head, asked };
}

interface ProbeCase {
  name: string;
  table: Record<string, number | Error>;
  result: { url: string; status: number | null; details: string[] };
}

describe("the default-model probe", () => {
  it.each<ProbeCase>([
    {
      name: "the default avatar is there: one request",
      table: { "/model.vrm": 200 },
      result: { url: "/model.vrm", status: 200, details: ["/model.vrm -> 200"] },
    },
    {
      name: "404 then 200: the fallback avatar",
      table: { "/model.vrm": 404, "/ai.vrm": 200 },
      result: { url: "/ai.vrm", status: 200, details: ["/model.vrm -> 404", "/ai.vrm -> 200"] },
    },
    {
      name: "four 404s: the default path with no status",
      table: { "/model.vrm": 404, "/ai.vrm": 404, "/model.fbx": 404, "/ai.fbx": 404 },
      result: {
        url: "/model.vrm",
        status: null,
        details: ["/model.vrm -> 404", "/ai.vrm -> 404", "/model.fbx -> 404", "/ai.fbx -> 404"],
      },
    },
    {
      name: "500 ends the search at once",
      table: { "/model.vrm": 500, "/ai.vrm": 200 },
      result: { url: "/model.vrm", status: 500, details: ["/model.vrm -> 500"] },
    },
    {
      name: "a failed request is noted and the next candidate tried",
      table: { "/model.vrm": new TypeError("Load failed"), "/ai.vrm": 200 },
      result: {
        url: "/ai.vrm",
        status: 200,
        details: ["/model.vrm -> error: Load failed", "/ai.vrm -> 200"],
      },
    },
    {
      name: "any success status ends the search",
      table: { "/model.vrm": 404, "/ai.vrm": 204 },
      result: { url: "/ai.vrm", status: 204, details: ["/model.vrm -> 404", "/ai.vrm -> 204"] },
    },
    {
      name: "every request failing: the default path with no status",
      table: {},
      result: {
        url: "/model.vrm",
        status: null,
        details: defaultModelCandidates.map((path) => `${path} -> error: Load failed`),
      },
    },
  ])("$name", async ({ table, result }) => {
    const { head, asked } = answering(table);
    await expect(probeDefaultModel(head)).resolves.toEqual(result);
    expect(asked).toEqual(defaultModelCandidates.slice(0, result.details.length));
  });

  it("sends its first request before it first waits", () => {
    const { head, asked } = answering({ "/model.vrm": 200 });
    void probeDefaultModel(head);
    expect(asked).toEqual(["/model.vrm"]);
  });
});

describe("the cache-buster", () => {
  it.each([
    ["/model.vrm", 1700000000123, "/model.vrm?t=1700000000123"],
    [
      "hearthkin-file://localhost/%2Fhome%2Fa.vrm",
      5,
      "hearthkin-file://localhost/%2Fhome%2Fa.vrm?t=5",
    ],
    ["/model.vrm?v=2", 42, "/model.vrm?v=2&t=42"],
    ["/model.vrm", 1.9, "/model.vrm?t=1"],
  ])("%s at %d gives %s", (url, now, expected) => {
    expect(withCacheBuster(url, now)).toBe(expected);
  });
});

describe("choosing the loader and the custom marking", () => {
  it.each([
    ["/ai.fbx", true],
    ["/home/u/Model.FBX", true],
    ["/model.vrm", false],
    ["/model.fbx.vrm", false],
    ["/thing.gltf", false],
  ])("%s read as FBX: %s", (url, fbx) => {
    expect(isFbxUrl(url)).toBe(fbx);
  });

  it.each([
    [undefined, false],
    [[], false],
    [["custom"], true],
    [["custom: /home/u/a.vrm"], true],
    [["/model.vrm -> 200"], false],
    [["/model.vrm -> 404", "customised"], true],
  ])("details %j mark a custom load: %s", (details, custom) => {
    expect(isCustomLoad(details)).toBe(custom);
  });
});

describe("status texts", () => {
  it("the VRM failure text holds the error, the URL and the check results", () => {
    expect(
      vrmFailedText(new Error("boom"), "/model.vrm", ["/model.vrm -> 404", "/ai.vrm -> 404"]),
    ).toBe(
      "VRM読み込みに失敗しました: boom\nURL: /model.vrm\nチェック結果: /model.vrm -> 404 / /ai.vrm -> 404",
    );
  });

  it("the FBX failure text holds the error and the URL", () => {
    expect(fbxFailedText("bad file", "/ai.fbx")).toBe(
      "FBX読み込みに失敗しました: bad file\nURL: /ai.fbx",
    );
  });

  it("the not-found text ends with the probe's notes", () => {
    expect(notFoundText(["/model.vrm -> 500"])).toBe(
      "モデルが見つかりません。次の場所に配置してください:\n- hearth-kin/public/model.vrm\n" +
        "（または hearth-kin/public/ai.vrm / model.fbx / ai.fbx）\n\nチェック結果: /model.vrm -> 500",
    );
  });
});
