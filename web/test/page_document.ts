// Loads the page's own document body into jsdom, so tests run against the real markup.

import pageHtml from "../index.html?raw";

export function loadPageDocument(): void {
  const parsed = new DOMParser().parseFromString(pageHtml, "text/html");
  document.documentElement.lang = parsed.documentElement.lang;
  document.body.innerHTML = parsed.body.innerHTML;
}
