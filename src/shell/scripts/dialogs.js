// The page's alert and confirm boxes become native dialogs. Both answer through a promise
// (confirm's resolves with the choice), since a native dialog cannot block the script.
(() => {
  "use strict";
  if (!window.hearthkin) {
    return;
  }
  const text = (message) => (message === undefined ? "" : String(message));
  window.alert = (message) => {
    window.hearthkin.dialog.message(text(message)).catch(() => {});
  };
  window.confirm = (message) => window.hearthkin.dialog.confirm(text(message));
})();
