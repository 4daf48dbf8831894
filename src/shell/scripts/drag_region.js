// Drag regions: a primary press on an element that carries data-hearthkin-drag-region (with
// any value but "false") drags the window; the second press of a double press maximises it.
(() => {
  "use strict";
  if (!window.hearthkin) {
    return;
  }
  document.addEventListener("mousedown", (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element)) {
      return;
    }
    const marker = target.getAttribute("data-hearthkin-drag-region");
    if (marker === null || marker === "false") {
      return;
    }
    event.preventDefault();
    const request = event.detail === 2 ? window.hearthkin.window.toggleMaximize() : window.hearthkin.window.startDragging();
    request.catch(() => {});
  });
})();
