import { beforeEach, describe, expect, it } from "vitest";

import { appElement, contactLink, forgotPasswordLink, pageElements } from "../src/page_elements";
import { loadPageDocument } from "./page_document";

const camel = (id: string) => id.replace(/-([a-z])/g, (_m, letter: string) => letter.toUpperCase());

beforeEach(() => loadPageDocument());

describe("pageElements", () => {
  it("finds every element of the document", () => {
    for (const [key, find] of Object.entries(pageElements)) {
      expect(find(), key).not.toBeNull();
    }
    expect(appElement()?.tagName).toBe("MAIN");
    expect(contactLink()?.tagName).toBe("A");
    expect(forgotPasswordLink()?.tagName).toBe("A");
  });

  it("names each element by its id, but for the eight exceptions", () => {
    const exceptions: Record<string, string> = {
      log: "chat-log",
      input: "text-input",
      send: "send-btn",
      mic: "mic-btn",
      modelArmRelaxSlider: "model-arm-relax",
      modelArmForwardSlider: "model-arm-forward",
      modelArmOutwardSlider: "model-arm-outward",
    };
    for (const [key, find] of Object.entries(pageElements)) {
      const element = find()!;
      if (key === "dragHandle") {
        expect(element.classList.contains("window-drag-handle")).toBe(true);
      } else {
        expect(exceptions[key] ?? key).toBe(exceptions[key] ? element.id : camel(element.id));
      }
    }
  });

  it("looks up afresh at every call", () => {
    const first = pageElements.send();
    first!.remove();
    expect(pageElements.send()).toBeNull();
    loadPageDocument();
    expect(pageElements.send()).not.toBe(first);
    expect(pageElements.send()).not.toBeNull();
  });
});
