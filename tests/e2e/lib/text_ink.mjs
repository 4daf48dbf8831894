// Whether every text the user can see in the window is drawn: each character's box must hold
// ink in a screenshot of the real window, compared with a screenshot of the same page with
// every text made transparent. A missing font draws nothing, so both look alike there. Also
// whether the texts fit: none cut at a side, none over another.

import { settledWindowShot } from "./x11.mjs";

// A character's box holds ink when this many of its pixels differ by this much in a channel.
const inkPixels = 2;
const inkLevel = 24;
// The marker in the window's top left corner that tells which of the two renderings a
// screenshot shows.
const marker = { size: 6, drawn: [0, 200, 0], blank: [0, 0, 200] };

// Collects, inside `root`, every character the user sees: text nodes by their character
// boxes, and the values or placeholders of fields and the chosen entries of selects by
// boxes measured from their font. Runs in the page.
const collectTexts = `
  const root = document.querySelector(arguments[0]);
  const view = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
  const segmenter = new Intl.Segmenter("ja", { granularity: "grapheme" });
  const owners = [];
  const chars = [];
  const describe = (element) => {
    const id = element.id ? "#" + element.id : "";
    const cls = typeof element.className === "string" && element.className ? "." + element.className.trim().split(/\\s+/).join(".") : "";
    return element.tagName.toLowerCase() + id + cls;
  };
  const shown = (element) => {
    for (let e = element; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.display === "none" || style.visibility === "hidden" || Number(style.opacity) === 0) return false;
    }
    return element.getClientRects().length > 0;
  };
  // The boxes that cut what lies outside them, innermost first, with whether they scroll.
  const clips = (element) => {
    const list = [];
    for (let e = element.parentElement; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.overflowX !== "visible" || style.overflowY !== "visible") {
        const r = e.getBoundingClientRect();
        const left = r.left + e.clientLeft;
        const top = r.top + e.clientTop;
        list.push({
          who: describe(e), left, top, right: left + e.clientWidth, bottom: top + e.clientHeight,
          scrolls: e.scrollHeight > e.clientHeight + 1,
        });
      }
    }
    list.push({ who: "the window", ...view, scrolls: false });
    return list;
  };
  const add = (owner, text, box, clipList) => {
    // Wholly inside a scrolled-away part: not on show at this scroll position.
    for (const c of clipList) {
      if (c.scrolls && (box.bottom <= c.top + 1 || box.top >= c.bottom - 1 || box.top < c.top - 1 || box.bottom > c.bottom + 1)) return;
    }
    const cut = clipList.find((c) => box.left < c.left - 1 || box.right > c.right + 1 || (!c.scrolls && (box.top < c.top - 1 || box.bottom > c.bottom + 1)));
    chars.push({ owner, text, left: box.left, top: box.top, right: box.right, bottom: box.bottom, cut: cut ? cut.who : null });
  };
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || parent.closest("option, script, style, svg") || !shown(parent) || node.data.trim() === "") continue;
    const owner = owners.push(describe(parent)) - 1;
    const clipList = clips(node);
    for (const { segment, index } of segmenter.segment(node.data)) {
      if (segment.trim() === "") continue;
      const range = document.createRange();
      range.setStart(node, index);
      range.setEnd(node, index + segment.length);
      const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
      // A character with no font to draw it may take no room at all.
      if (rects.length === 0) chars.push({ owner, text: segment, left: 0, top: 0, right: 0, bottom: 0, cut: null, empty: true });
      for (const r of rects) add(owner, segment, r, clipList);
    }
  }
  // What a field shows is not in the document's text: measure it in the field's own font.
  const fields = root.querySelectorAll("input, textarea, select");
  for (const field of fields) {
    if (!shown(field) || ["range", "checkbox", "radio", "hidden", "file", "color"].includes(field.type)) continue;
    let text = field.tagName === "SELECT" ? (field.selectedOptions[0]?.textContent ?? "") : field.value || field.placeholder;
    if (field.type === "password" && field.value) continue;
    text = text.split("\\n")[0];
    if (text.trim() === "") continue;
    const style = getComputedStyle(field);
    const r = field.getBoundingClientRect();
    const left = r.left + field.clientLeft + parseFloat(style.paddingLeft);
    const right = r.left + field.clientLeft + field.clientWidth - parseFloat(style.paddingRight);
    const probe = document.createElement("span");
    probe.style.cssText = "position:fixed;left:0;top:-1000px;white-space:pre;font:" + style.font + ";letter-spacing:" + style.letterSpacing;
    probe.textContent = text;
    document.body.append(probe);
    const start = probe.getBoundingClientRect().left;
    const owner = owners.push(describe(field) + (field.value ? " (value)" : " (placeholder)")) - 1;
    // Vertically the whole inside of the field: where the line sits depends on the font.
    const top = r.top + field.clientTop;
    const bottom = top + field.clientHeight;
    const clipList = [{ who: describe(field), left, top: r.top, right, bottom: r.bottom, scrolls: false }, ...clips(field)];
    for (const { segment, index } of segmenter.segment(text)) {
      if (segment.trim() === "") continue;
      const range = document.createRange();
      range.setStart(probe.firstChild, index);
      range.setEnd(probe.firstChild, index + segment.length);
      const g = range.getBoundingClientRect();
      if (g.width === 0) {
        chars.push({ owner, text: segment, left: 0, top: 0, right: 0, bottom: 0, cut: null, empty: true });
        continue;
      }
      add(owner, segment, { left: left + g.left - start, right: left + g.right - start, top, bottom }, clipList);
    }
    probe.remove();
  }
  return { owners, chars };
`;

// The two renderings: texts as they are, or every text transparent. The avatar's canvas is
// hidden in both, so its animation changes nothing between them and the texts behind it show.
const setRendering = `
  const blank = arguments[0];
  let style = document.getElementById("e2e-ink-style");
  if (!style) {
    style = document.createElement("style");
    style.id = "e2e-ink-style";
    document.head.append(style);
    const mark = document.createElement("div");
    mark.id = "e2e-ink-marker";
    document.body.append(mark);
  }
  const m = arguments[1];
  const rgb = (c) => "rgb(" + c.join(",") + ")";
  style.textContent = "#vrm-canvas { visibility: hidden !important; } " +
    "#e2e-ink-marker { position: fixed; left: 0; top: 0; width: " + m.size + "px; height: " + m.size + "px; z-index: 2147483647; pointer-events: none; background: " + rgb(blank ? m.blank : m.drawn) + "; } " +
    (blank ? "*, *::placeholder { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; }" : "");
  if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
  return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));
`;

const clearRendering = `
  document.getElementById("e2e-ink-style")?.remove();
  document.getElementById("e2e-ink-marker")?.remove();
  return true;
`;

// A screenshot of the window that shows the rendering asked for and stays the same in the
// next one: the compositor has caught up with the page.
async function settledShot(session, name, blank) {
  await session.settle(`(() => { ${setRendering} })()`, blank, marker);
  return settledWindowShot(name, blank ? marker.blank : marker.drawn);
}

function inkIn(drawn, blank, box, char) {
  const x0 = Math.max(0, Math.floor(char.left));
  const x1 = Math.min(box.width, Math.ceil(char.right));
  const y0 = Math.max(0, Math.floor(char.top));
  const y1 = Math.min(box.height, Math.ceil(char.bottom));
  let count = 0;
  for (let y = y0; y < y1; y += 1) {
    for (let x = x0; x < x1; x += 1) {
      const i = 3 * (y * box.width + x);
      const d = Math.max(
        Math.abs(drawn[i] - blank[i]),
        Math.abs(drawn[i + 1] - blank[i + 1]),
        Math.abs(drawn[i + 2] - blank[i + 2]),
      );
      if (d >= inkLevel) count += 1;
    }
  }
  return count;
}

function overlaps(a, b) {
  return Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
}

// Checks the texts inside `root` as the window shows them now. Answers the faults found, in
// words, and what was checked: { faults, checked } (checked: "owner: character" strings).
export async function checkTexts(session, name, root) {
  const { owners, chars } = await session.run(collectTexts, root);
  const drawn = await settledShot(session, name, false);
  const blank = await settledShot(session, `${name}-no-text`, true);
  await session.run(clearRendering);
  const faults = [];
  // Per owner: characters drawn without ink, and those the engine gave no box at all (it does
  // so for every character of a run that has glyphs missing).
  const blankChars = new Map();
  const unplacedChars = new Map();
  const note = (map, char) => {
    const list = map.get(owners[char.owner]) ?? [];
    list.push(char.text);
    map.set(owners[char.owner], list);
  };
  for (const char of chars) {
    if (char.empty) {
      note(unplacedChars, char);
      continue;
    }
    const where = `${owners[char.owner]} "${char.text}" at ${Math.round(char.left)},${Math.round(char.top)}`;
    if (char.cut) {
      faults.push(`${where} is cut off by ${char.cut}`);
    }
    if (inkIn(drawn.pixels, blank.pixels, drawn.box, char) < inkPixels) {
      note(blankChars, char);
    }
  }
  for (const [owner, list] of blankChars) {
    faults.push(`${owner}: nothing drawn for "${list.join("")}"`);
  }
  for (const [owner, list] of unplacedChars) {
    faults.push(`${owner}: no box laid out for "${list.join("")}"`);
  }
  for (let i = 0; i < chars.length; i += 1) {
    for (let j = i + 1; j < chars.length; j += 1) {
      if (chars[i].owner !== chars[j].owner && !chars[i].empty && !chars[j].empty && overlaps(chars[i], chars[j])) {
        faults.push(`${owners[chars[i].owner]} "${chars[i].text}" overlaps ${owners[chars[j].owner]} "${chars[j].text}"`);
      }
    }
  }
  return { faults, checked: chars.map((c) => `${owners[c.owner]}: ${c.text}`), file: drawn.file };
}

// Checks a scrolling box from its top to its end, half a view at a time, so that every text
// is wholly in view at one of the positions.
export async function checkScrolledTexts(session, name, root, scroller) {
  const faults = new Set();
  const checked = new Set();
  const { height, client } = await session.run(
    "const s = document.querySelector(arguments[0]); s.scrollTop = 0; return { height: s.scrollHeight, client: s.clientHeight };",
    scroller,
  );
  const step = Math.max(1, Math.floor(client / 2));
  let index = 0;
  for (let top = 0; ; top += step) {
    const at = Math.min(top, Math.max(0, height - client));
    await session.run("document.querySelector(arguments[0]).scrollTop = arguments[1]; return true", scroller, at);
    const result = await checkTexts(session, `${name}-${index}`, root);
    result.faults.forEach((f) => faults.add(f));
    result.checked.forEach((c) => checked.add(c));
    index += 1;
    if (at >= height - client) {
      break;
    }
  }
  await session.run("document.querySelector(arguments[0]).scrollTop = 0; return true", scroller);
  return { faults: [...faults], checked: [...checked] };
}
