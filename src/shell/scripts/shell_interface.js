// The shell's script interface, put into every document before the page's own scripts run.
(() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.hearthkin;
  if (!handler || window.hearthkin) {
    return;
  }

  // One JSON text out, one back: {"ok": value} or {"err": "text"}; nothing else in the document
  // reads this form. A failure rejects with the plain text, as the page expects.
  const post = (message) =>
    handler.postMessage(JSON.stringify(message)).then((reply) => {
      const answer = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, "err")) {
        throw answer.err;
      }
      return answer.ok;
    });

  const isBytes = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  const invoke = (cmd, args = {}) =>
    isBytes(args) ? post({ kind: "invoke", cmd, bytes: true }) : post({ kind: "invoke", cmd, args });
  const operation = (op, args = {}) => post({ kind: "op", op, args });

  const shell = {
    invoke,
    convertFileSrc: (path) => "hearthkin-file://localhost/" + encodeURIComponent(path),
    window: Object.freeze({
      startDragging: () => operation("window:start_dragging"),
      close: () => operation("window:close"),
      setAlwaysOnTop: (value) => operation("window:set_always_on_top", { value }),
      setAlwaysOnBottom: (value) => operation("window:set_always_on_bottom", { value }),
      toggleMaximize: () => operation("window:toggle_maximize"),
    }),
    dialog: Object.freeze({
      open: (options = {}) => operation("dialog:open", options),
      message: (message, options = {}) => operation("dialog:message", { ...options, message }),
      confirm: (message, options = {}) => operation("dialog:confirm", { ...options, message }),
    }),
    opener: Object.freeze({
      openUrl: (url) => operation("opener:open_url", { url: String(url) }),
    }),
  };
  Object.defineProperty(window, "hearthkin", {
    value: Object.freeze(shell),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
