// The built-in page's script against a small stand-in of its document and of the bridge: the
// order of the first answer and the state events, and the retry button's one request per render.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const fallbackJs = readFileSync(process.env.QUORVEL_FALLBACK_JS, "utf8");

const tick = () => new Promise((resolve) => setTimeout(resolve, 5));

class Element extends EventTarget {
  constructor(dataset = {}, hidden = false) {
    super();
    this.dataset = { ...dataset };
    this.hidden = hidden;
    this.disabled = false;
    this.textContent = "";
  }
  closest(selector) {
    return selector === "button[data-action]" && this.dataset.action ? this : null;
  }
  focus() {}
}

// The elements of index.html that the script reads.
function makeDocument() {
  const doc = new EventTarget();
  doc.stage = new Element({ state: "starting" });
  doc.panels = ["starting", "offline", "too_old"].map((s) => new Element({ for: s }, s !== "starting"));
  doc.buttons = [
    new Element({ action: "retry", for: "offline" }, true),
    new Element({ action: "get", for: "too_old" }, true),
    new Element({ action: "retry", for: "too_old" }, true),
  ];
  doc.fills = { site: new Element(), version: new Element() };
  doc.body = new Element();
  doc.activeElement = doc.body;
  doc.querySelector = (selector) => {
    if (selector === "main.stage") return doc.stage;
    const fill = /^\[data-fill="(\w+)"\]$/.exec(selector);
    return fill ? doc.fills[fill[1]] : null;
  };
  doc.querySelectorAll = (selector) => {
    if (selector === "button") return doc.buttons;
    if (selector === "[data-for]") return [...doc.panels, ...doc.buttons];
    return [];
  };
  return doc;
}

// A bridge whose answers the test gives by hand, and whose one event listener it calls.
function makeBridge() {
  const bridge = { calls: [], pending: [], listener: null };
  bridge.global = {
    core: {
      invoke(command) {
        bridge.calls.push(command);
        return new Promise((resolve) => bridge.pending.push({ command, resolve }));
      },
    },
    event: {
      listen(name, handler) {
        if (name === "fallback:state") bridge.listener = handler;
        return Promise.resolve(() => {});
      },
    },
  };
  bridge.answer = (command, value) => {
    const i = bridge.pending.findIndex((p) => p.command === command);
    assert.ok(i >= 0, `no pending ${command}`);
    bridge.pending.splice(i, 1)[0].resolve(value);
  };
  bridge.send = (payload) => bridge.listener({ event: "fallback:state", payload });
  return bridge;
}

function load() {
  const doc = makeDocument();
  const bridge = makeBridge();
  const win = new EventTarget();
  win.__QUORVEL__ = bridge.global;
  new Function("window", "document", "Element", fallbackJs)(win, doc, Element);
  return { doc, bridge };
}

const click = (doc, button) => {
  const event = new Event("click");
  Object.defineProperty(event, "target", { value: button });
  doc.dispatchEvent(event);
};

test("a state reply that arrives after a state event is ignored", async () => {
  const { doc, bridge } = load();
  assert.deepEqual(bridge.calls, ["fallback_state"]);
  bridge.send({ state: "too_old", version: "0.2.0", site: "shop.test" });
  assert.equal(doc.stage.dataset.state, "too_old");
  bridge.answer("fallback_state", { state: "offline", version: "0.1.0", site: "old.test" });
  await tick();
  assert.equal(doc.stage.dataset.state, "too_old");
  assert.equal(doc.fills.site.textContent, "shop.test");
  assert.equal(doc.panels[2].hidden, false);
  assert.equal(doc.panels[1].hidden, true);
});

test("the first answer sets the state; no view or an unknown state reads offline", async () => {
  const cases = [
    [{ state: "too_old", version: "1", site: "s" }, "too_old"],
    [null, "offline"],
    [{ state: "sideways" }, "offline"],
    ["too_old", "offline"],
  ];
  for (const [answer, state] of cases) {
    const { doc, bridge } = load();
    bridge.answer("fallback_state", answer);
    await tick();
    assert.equal(doc.stage.dataset.state, state, JSON.stringify(answer));
  }
});

test("retry asks once and stays disabled until the next render", async () => {
  const { doc, bridge } = load();
  bridge.answer("fallback_state", { state: "offline", version: "1", site: "s" });
  await tick();
  const retry = doc.buttons[0];
  click(doc, retry);
  click(doc, retry);
  assert.equal(retry.disabled, true);
  assert.deepEqual(bridge.calls, ["fallback_state", "fallback_retry"]);
  bridge.send({ state: "offline", version: "1", site: "s" });
  assert.equal(retry.disabled, false);
  click(doc, retry);
  assert.deepEqual(bridge.calls, ["fallback_state", "fallback_retry", "fallback_retry"]);
});
