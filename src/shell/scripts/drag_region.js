// Drag regions: a primary press on an element that carries data-hearthkin-drag-region (with
// any value but "false") drags the window; the second press of a double press maximises it or
// restores it instead.
//
// The press is taken as a pointer event before the page sees it: a page that cancels its
// pointerdown gets no mousedown at all. When the first press has moved the window, the window
// manager kept its release, so the engine takes the second press for a held button and sends
// no pointerdown for it; the double click that follows is then the only sign of it.
(() => {
  "use strict";
  if (!window.hearthkin) {
    return;
  }
  const marked = (target) => {
    if (!(target instanceof Element)) {
      return false;
    }
    const marker = target.getAttribute("data-hearthkin-drag-region");
    return marker !== null && marker !== "false";
  };
  const ignore = () => {};
  // Whether this double press already toggled at its second press.
  let toggledOnPress = false;
  window.addEventListener(
    "pointerdown",
    (event) => {
      if (event.button !== 0 || !marked(event.target)) {
        return;
      }
      event.preventDefault();
      toggledOnPress = event.detail === 2;
      const request = toggledOnPress ? window.hearthkin.window.toggleMaximize() : window.hearthkin.window.startDragging();
      request.catch(ignore);
    },
    true,
  );
  window.addEventListener(
    "dblclick",
    (event) => {
      if (event.button !== 0 || !marked(event.target)) {
        return;
      }
      if (toggledOnPress) {
        toggledOnPress = false;
        return;
      }
      window.hearthkin.window.toggleMaximize().catch(ignore);
    },
    true,
  );
})();
