// Links meant for a new browsing context open in the system browser instead of the web view:
// a primary click without Meta or Alt on a link with target "_blank", or any link with Ctrl or
// Shift held, when its scheme is http, https, mailto or tel and the page has not cancelled it.
(() => {
  "use strict";
  if (!window.hearthkin) {
    return;
  }
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  // Registered on the window in the bubbling phase, so the page's own handlers run first.
  window.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) {
      return;
    }
    const link = event.target instanceof Element ? event.target.closest("a") : null;
    if (!link || !link.href) {
      return;
    }
    if (link.target !== "_blank" && !event.ctrlKey && !event.shiftKey) {
      return;
    }
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch {
      return;
    }
    if (!schemes.includes(url.protocol)) {
      return;
    }
    event.preventDefault();
    window.hearthkin.opener.openUrl(url.href).catch(() => {});
  });
})();
