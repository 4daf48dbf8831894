// The status box beside the canvas. Texts go in as text nodes with <br> for each line break, so
// a file name or an error message can never become markup.

export function showStatus(box: HTMLElement, text: string): void {
  const lines = text.split("\n");
  box.replaceChildren();
  lines.forEach((line, index) => {
    if (index > 0) {
      box.appendChild(document.createElement("br"));
    }
    if (line !== "") {
      box.appendChild(document.createTextNode(line));
    }
  });
  box.style.display = "";
}

export function hideStatus(box: HTMLElement): void {
  box.style.display = "none";
}

// The shown text with its line breaks, as showStatus was given it.
export function statusText(box: HTMLElement): string {
  let text = "";
  box.childNodes.forEach((node) => {
    text += node.nodeName === "BR" ? "\n" : (node.textContent ?? "");
  });
  return text;
}

export function isStatusShown(box: HTMLElement): boolean {
  return box.style.display !== "none";
}
