// The page init script and the bridge relay, run against a minimal window in Node.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

const pageJs = readFileSync(process.env.QUORVEL_PAGE_JS, "utf8");
const relayJs = readFileSync(process.env.QUORVEL_RELAY_JS, "utf8");

const tick = () => new Promise((resolve) => setTimeout(resolve, 5));

// A window: an EventTarget with timers whose uncaught errors are collected, not thrown.
function makeWindow() {
  const win = new EventTarget();
  win.thrown = [];
  win.setTimeout = (fn, ms) =>
    setTimeout(() => {
      try {
        fn();
      } catch (error) {
        win.thrown.push(error);
      }
    }, ms);
  win.top = win;
  return win;
}

const run = (win, source) => new Function("window", source)(win);

// A native side that records calls and answers with the given function.
function withRelay(win, answer) {
  const calls = [];
  win.webkit = {
    messageHandlers: {
      quorvelInvoke: {
        postMessage(message) {
          const call = JSON.parse(message);
          calls.push(call);
          return Promise.resolve(JSON.stringify(answer(call)));
        },
      },
    },
  };
  run(win, relayJs);
  return calls;
}

function page() {
  const win = makeWindow();
  run(win, pageJs);
  return win;
}

test("seventeen deliveries before anyone listens: payloads 2 to 17, later", async () => {
  const win = page();
  for (let i = 1; i <= 17; i++) win.__QUORVEL_DELIVER__("qv:job", i);
  const seen = [];
  const stop = await win.__QUORVEL__.event.listen("qv:job", ({ event, payload }) => seen.push([event, payload]));
  assert.equal(typeof stop, "function");
  assert.deepEqual(seen, []);
  await tick();
  assert.deepEqual(
    seen,
    Array.from({ length: 16 }, (_, i) => ["qv:job", i + 2]),
  );
});

test("kept payloads go to the first listener only", async () => {
  const win = page();
  win.__QUORVEL_DELIVER__("e", "a");
  const first = [];
  const second = [];
  await win.__QUORVEL__.event.listen("e", ({ payload }) => first.push(payload));
  await win.__QUORVEL__.event.listen("e", ({ payload }) => second.push(payload));
  await tick();
  assert.deepEqual(first, ["a"]);
  assert.deepEqual(second, []);
  win.__QUORVEL_DELIVER__("e", "b");
  assert.deepEqual(first, ["a", "b"]);
  assert.deepEqual(second, ["b"]);
});

test("stopping inside the first kept payload ends the hand-over", async () => {
  const win = page();
  win.__QUORVEL_DELIVER__("e", 1);
  win.__QUORVEL_DELIVER__("e", 2);
  const seen = [];
  let stop;
  stop = await win.__QUORVEL__.event.listen("e", ({ payload }) => {
    seen.push(payload);
    stop();
  });
  await tick();
  assert.deepEqual(seen, [1]);
});

test("stopping at once receives none of the kept payloads; later ones are kept again", async () => {
  const win = page();
  win.__QUORVEL_DELIVER__("e", 1);
  const seen = [];
  const stop = await win.__QUORVEL__.event.listen("e", ({ payload }) => seen.push(payload));
  stop();
  stop();
  await tick();
  assert.deepEqual(seen, []);
  win.__QUORVEL_DELIVER__("e", 2);
  const again = [];
  await win.__QUORVEL__.event.listen("e", ({ payload }) => again.push(payload));
  await tick();
  assert.deepEqual(again, [2]);
});

test("a payload delivered before the hand-over timer arrives first", async () => {
  const win = page();
  win.__QUORVEL_DELIVER__("e", "old");
  const seen = [];
  await win.__QUORVEL__.event.listen("e", ({ payload }) => seen.push(payload));
  win.__QUORVEL_DELIVER__("e", "new");
  await tick();
  assert.deepEqual(seen, ["new", "old"]);
});

test("the same function twice is called once and removed by one stop", async () => {
  const win = page();
  let calls = 0;
  const handler = () => calls++;
  const stop = await win.__QUORVEL__.event.listen("e", handler);
  await win.__QUORVEL__.event.listen("e", handler);
  win.__QUORVEL_DELIVER__("e", null);
  assert.equal(calls, 1);
  stop();
  win.__QUORVEL_DELIVER__("e", null);
  assert.equal(calls, 1);
});

test("a throwing handler does not stop the others; its error is reported later", async () => {
  const win = page();
  const seen = [];
  await win.__QUORVEL__.event.listen("e", () => seen.push("one"));
  await win.__QUORVEL__.event.listen("e", () => {
    throw new Error("boom");
  });
  await win.__QUORVEL__.event.listen("e", () => seen.push("three"));
  win.__QUORVEL_DELIVER__("e", 0);
  assert.deepEqual(seen, ["one", "three"]);
  assert.equal(win.thrown.length, 0);
  await tick();
  assert.equal(win.thrown.length, 1);
  assert.equal(win.thrown[0].message, "boom");
});

test("listen with bad arguments rejects with a TypeError", async () => {
  const win = page();
  for (const args of [[5, () => {}], ["x", null]]) {
    await assert.rejects(win.__QUORVEL__.event.listen(...args), (error) => {
      assert.ok(error instanceof TypeError);
      assert.equal(error.message, "listen(event, handler)");
      return true;
    });
  }
});

test("without the bridge, invoke rejects with the unsupported object", async () => {
  const win = page();
  await assert.rejects(win.__QUORVEL__.core.invoke("fallback_state"), (error) => {
    assert.deepEqual(error, { code: "unsupported", message: "Quorvel is not there to ask." });
    assert.ok(!(error instanceof Error));
    return true;
  });
});

test("invoke goes through the relay and resolves or rejects with the envelope", async () => {
  const win = page();
  const calls = withRelay(win, (call) =>
    call.cmd === "fallback_state"
      ? { ok: { state: "starting", version: "0.1.31", site: "quorvel.example" } }
      : { err: `Command ${call.cmd} not allowed by ACL` },
  );
  assert.deepEqual(await win.__QUORVEL__.core.invoke("fallback_state"), {
    state: "starting",
    version: "0.1.31",
    site: "quorvel.example",
  });
  await win.__QUORVEL__.core.invoke("fallback_state", null);
  await win.__QUORVEL__.core.invoke("fallback_state", { a: [1] });
  assert.deepEqual(calls, [
    { cmd: "fallback_state", args: {} },
    { cmd: "fallback_state", args: {} },
    { cmd: "fallback_state", args: { a: [1] } },
  ]);
  await assert.rejects(win.__QUORVEL__.core.invoke("qv_vantles"), (error) => {
    assert.equal(error, "Command qv_vantles not allowed by ACL");
    return true;
  });
  const errorObject = { code: "invalid_args", message: "That request was not understood: arguments must be an object." };
  const win2 = page();
  withRelay(win2, () => ({ err: errorObject }));
  await assert.rejects(win2.__QUORVEL__.core.invoke("qv_pair", 5), (error) => {
    assert.deepEqual(error, errorObject);
    return true;
  });
  const win3 = page();
  withRelay(win3, () => ({ ok: null }));
  assert.equal(await win3.__QUORVEL__.core.invoke("qv_settings_set", {}), null);
});

test("a relay outside the top frame stays silent", async () => {
  const win = page();
  win.top = {};
  withRelay(win, () => ({ ok: 1 }));
  await assert.rejects(win.__QUORVEL__.core.invoke("fallback_state"), { code: "unsupported" });
});

test("a forged reply for an unknown call changes nothing", async () => {
  const win = page();
  withRelay(win, () => ({ ok: "real" }));
  win.dispatchEvent(new CustomEvent("quorvel-bridge:reply", { detail: JSON.stringify({ id: 99, ok: "forged" }) }));
  win.dispatchEvent(new CustomEvent("quorvel-bridge:reply", { detail: "not json" }));
  assert.equal(await win.__QUORVEL__.core.invoke("fallback_state"), "real");
});

test("a second injection changes nothing", async () => {
  const win = page();
  const global = win.__QUORVEL__;
  win.__QUORVEL_DELIVER__("e", 1);
  run(win, pageJs);
  assert.equal(win.__QUORVEL__, global);
  const seen = [];
  await win.__QUORVEL__.event.listen("e", ({ payload }) => seen.push(payload));
  await tick();
  assert.deepEqual(seen, [1]);
});

test("the global and the delivery function cannot be replaced, deleted or extended", () => {
  const win = page();
  const global = win.__QUORVEL__;
  const deliver = win.__QUORVEL_DELIVER__;
  assert.throws(() => {
    "use strict";
    win.__QUORVEL__ = {};
  });
  assert.throws(() => {
    delete win.__QUORVEL_DELIVER__;
  });
  assert.throws(() => {
    global.core.extra = 1;
  });
  assert.throws(() => {
    global.event.listen = null;
  });
  assert.equal(win.__QUORVEL__, global);
  assert.equal(win.__QUORVEL_DELIVER__, deliver);
  assert.deepEqual(Object.keys(global), ["core", "event"]);
  assert.deepEqual(Object.keys(global.core), ["invoke"]);
  assert.deepEqual(Object.keys(global.event), ["listen"]);
  assert.ok(!Object.keys(win).includes("__QUORVEL__"));
});

test("the delivery scripts the shell writes hand quotes, backslashes and line breaks over intact", async () => {
  // The exact scripts of the shell's delivery tests (page_delivery_test.cpp), run in the page.
  const win = page();
  const seen = [];
  await win.__QUORVEL__.event.listen("qv:job", ({ payload }) => seen.push(payload));
  await win.__QUORVEL__.event.listen('a"b\\c\nd', ({ payload }) => seen.push(payload));
  run(
    win,
    String.raw`window.__QUORVEL_DELIVER__&&window.__QUORVEL_DELIVER__("qv:job",JSON.parse("{\"a\":\"x\\\"y\\\\z\\n\",\"b\":[1,2]}"));`,
  );
  run(
    win,
    String.raw`window.__QUORVEL_DELIVER__&&window.__QUORVEL_DELIVER__("a\"b\\c\nd",JSON.parse("\"é` +
      "\u2028" +
      String.raw`\""));`,
  );
  await tick();
  assert.deepEqual(seen, [{ a: 'x"y\\z\n', b: [1, 2] }, "é\u2028"]);
});
