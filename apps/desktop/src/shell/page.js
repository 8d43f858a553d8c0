// The page init script: runs in the top document at the start of every load, before any
// script of the page. It defines the page-facing global (core.invoke, event.listen) and the
// delivery function through which the program hands events to the page.
(() => {
  "use strict";

  const GLOBAL = "__QUORVEL__";
  const DELIVER = "__QUORVEL_DELIVER__";
  const INVOKE_EVENT = "quorvel-bridge:invoke";
  const REPLY_EVENT = "quorvel-bridge:reply";
  const KEPT = 16;

  // A second run in the same document changes nothing.
  if (Object.prototype.hasOwnProperty.call(window, DELIVER)) return;

  // Taken now, before the page can replace them.
  const defineProperty = Object.defineProperty;
  const freeze = Object.freeze;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const setTimeoutFn = window.setTimeout.bind(window);
  const PromiseCtor = Promise;
  const resolved = Promise.resolve.bind(Promise);
  const rejected = Promise.reject.bind(Promise);
  const TypeErrorCtor = TypeError;
  const CustomEventCtor = CustomEvent;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const addListener = EventTarget.prototype.addEventListener;
  const MapCtor = Map;
  const SetCtor = Set;
  const mapGet = Map.prototype.get;
  const mapSet = Map.prototype.set;
  const mapHas = Map.prototype.has;
  const mapDelete = Map.prototype.delete;
  const setAdd = Set.prototype.add;
  const setHas = Set.prototype.has;
  const setDelete = Set.prototype.delete;
  const setValues = Set.prototype.values;
  const setSize = Object.getOwnPropertyDescriptor(Set.prototype, "size").get;
  const arrayFrom = Array.from;
  const apply = Reflect.apply;
  const hasOwn = Object.prototype.hasOwnProperty;

  const listeners = new MapCtor(); // event name -> Set of handlers, in order of adding
  const kept = new MapCtor(); // event name -> payloads delivered while nobody listened
  const pending = new MapCtor(); // invoke id -> {resolve, reject}
  let nextId = 1;

  const handOver = (handler, event, payload) => {
    try {
      handler({ event, payload });
    } catch (error) {
      // Reported as the page's own uncaught error, without stopping the other handlers.
      setTimeoutFn(() => {
        throw error;
      }, 0);
    }
  };

  const deliver = (event, payload) => {
    const set = apply(mapGet, listeners, [event]);
    if (set && apply(setSize, set, []) > 0) {
      for (const handler of arrayFrom(apply(setValues, set, []))) handOver(handler, event, payload);
      return;
    }
    const list = apply(mapGet, kept, [event]) || [];
    list[list.length] = payload;
    while (list.length > KEPT) list.shift();
    apply(mapSet, kept, [event, list]);
  };

  const listen = (event, handler) => {
    if (typeof event !== "string" || typeof handler !== "function") {
      return rejected(new TypeErrorCtor("listen(event, handler)"));
    }
    let set = apply(mapGet, listeners, [event]);
    if (!set) {
      set = new SetCtor();
      apply(mapSet, listeners, [event, set]);
    }
    apply(setAdd, set, [handler]);
    if (apply(mapHas, kept, [event])) {
      const list = apply(mapGet, kept, [event]);
      apply(mapDelete, kept, [event]);
      setTimeoutFn(() => {
        for (const payload of list) {
          if (apply(setHas, set, [handler])) handOver(handler, event, payload);
        }
      }, 0);
    }
    return resolved(() => {
      apply(setDelete, set, [handler]);
    });
  };

  // Replies come back from the relay as a DOM event whose detail is the JSON text
  // {"id": n, "ok": answer} or {"id": n, "err": error}.
  apply(addListener, window, [
    REPLY_EVENT,
    (domEvent) => {
      let reply;
      try {
        reply = parse(domEvent.detail);
      } catch (_) {
        return;
      }
      if (reply === null || typeof reply !== "object") return;
      const call = apply(mapGet, pending, [reply.id]);
      if (!call) return;
      apply(mapDelete, pending, [reply.id]);
      if (apply(hasOwn, reply, ["ok"])) call.resolve(reply.ok);
      else call.reject(reply.err);
    },
  ]);

  // The relay (in its own script world, top frame only) takes the call by cancelling the
  // event; an event that nobody cancelled means there is no bridge in this page.
  const bridgeInvoke = (command, args) => {
    const id = nextId++;
    let detail;
    try {
      detail = stringify({ id, cmd: command, args });
    } catch (error) {
      return rejected(error);
    }
    return new PromiseCtor((resolve, reject) => {
      apply(mapSet, pending, [id, { resolve, reject }]);
      const domEvent = new CustomEventCtor(INVOKE_EVENT, { detail, cancelable: true });
      if (apply(dispatch, window, [domEvent])) {
        apply(mapDelete, pending, [id]);
        reject({ code: "unsupported", message: "Quorvel is not there to ask." });
      }
    });
  };

  const invoke = (command, args) =>
    bridgeInvoke(command, args === undefined || args === null ? {} : args);

  const fixed = { writable: false, configurable: false, enumerable: false };
  defineProperty(window, DELIVER, { ...fixed, value: deliver });
  defineProperty(window, GLOBAL, {
    ...fixed,
    value: freeze({ core: freeze({ invoke }), event: freeze({ listen }) }),
  });
})();
