// The built-in page: shows the state that the program tells it (starting, offline, too_old)
// and asks the program to retry or to open the download page. It makes no request of its own.
(() => {
  "use strict";

  const STATES = ["starting", "offline", "too_old"];
  const stage = document.querySelector("main.stage");
  const quorvel = window.__QUORVEL__ || null;

  // Resolves with the command's answer, or null when there is no bridge or the command fails.
  const ask = (command) => {
    if (!quorvel || !quorvel.core || typeof quorvel.core.invoke !== "function") {
      return Promise.resolve(null);
    }
    try {
      return Promise.resolve(quorvel.core.invoke(command)).then(
        (answer) => answer,
        () => null,
      );
    } catch (_) {
      return Promise.resolve(null);
    }
  };

  const isView = (value) => value !== null && typeof value === "object";

  const render = (view) => {
    const state = isView(view) && STATES.includes(view.state) ? view.state : "offline";
    stage.dataset.state = state;
    for (const element of document.querySelectorAll("[data-for]")) {
      element.hidden = element.dataset.for !== state;
    }
    for (const button of document.querySelectorAll("button")) button.disabled = false;
    if (isView(view) && typeof view.version === "string") {
      document.querySelector('[data-fill="version"]').textContent = view.version;
    }
    if (isView(view) && typeof view.site === "string") {
      document.querySelector('[data-fill="site"]').textContent = view.site;
    }
    const active = document.activeElement;
    if (!active || active === document.body) {
      const first = Array.from(document.querySelectorAll("button")).find((b) => !b.hidden);
      if (first) first.focus({ preventScroll: true });
    }
  };

  if (quorvel && quorvel.event && typeof quorvel.event.listen === "function") {
    try {
      Promise.resolve(quorvel.event.listen("fallback:state", ({ payload }) => render(payload))).catch(
        () => {},
      );
    } catch (_) {
      // No events then; the first answer still sets the state.
    }
  }

  document.addEventListener("click", (event) => {
    if (!(event.target instanceof Element)) return;
    const button = event.target.closest("button[data-action]");
    if (!button || button.disabled) return;
    if (button.dataset.action === "retry") {
      button.disabled = true;
      ask("fallback_retry");
    } else if (button.dataset.action === "get") {
      ask("fallback_get_app");
    }
  });

  // No context menu, and a file dropped on the window does not replace the page.
  for (const type of ["contextmenu", "dragover", "drop"]) {
    window.addEventListener(type, (event) => event.preventDefault());
  }

  ask("fallback_state").then((view) => {
    if (isView(view)) {
      // A state that arrived as an event meanwhile is newer than this answer.
      if (stage.dataset.state === "starting") render(view);
    } else {
      render({ state: "offline" });
    }
  });
})();
