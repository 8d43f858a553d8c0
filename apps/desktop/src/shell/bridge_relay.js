// The bridge relay: runs in the program's isolated script world, in the top frame only. It
// takes the page's invoke events, forwards {cmd, args} to the native message handler and hands
// the {ok}/{err} envelope back to the page as a reply event. Only the message handler of this
// world reaches native code; the page's own world has none.
(() => {
  "use strict";

  const HANDLER = "quorvelInvoke";
  const INVOKE_EVENT = "quorvel-bridge:invoke";
  const REPLY_EVENT = "quorvel-bridge:reply";

  if (window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[HANDLER];
  if (!handler) return;

  const reply = (id, envelope) => {
    envelope.id = id;
    window.dispatchEvent(new CustomEvent(REPLY_EVENT, { detail: JSON.stringify(envelope) }));
  };

  window.addEventListener(INVOKE_EVENT, (domEvent) => {
    if (typeof domEvent.detail !== "string") return;
    let call;
    try {
      call = JSON.parse(domEvent.detail);
    } catch (_) {
      return;
    }
    if (call === null || typeof call !== "object" || typeof call.id !== "number") return;
    domEvent.preventDefault();
    const id = call.id;
    const message = JSON.stringify({ cmd: call.cmd, args: call.args });
    let sent;
    try {
      sent = handler.postMessage(message);
    } catch (error) {
      reply(id, { err: String(error && error.message ? error.message : error) });
      return;
    }
    Promise.resolve(sent).then(
      (answer) => {
        let envelope;
        try {
          envelope = typeof answer === "string" ? JSON.parse(answer) : null;
        } catch (_) {
          envelope = null;
        }
        if (envelope === null || typeof envelope !== "object" || !("ok" in envelope || "err" in envelope)) {
          envelope = { err: "The program gave no readable answer." };
        }
        reply(id, envelope);
      },
      (error) => reply(id, { err: String(error && error.message ? error.message : error) }),
    );
  });
})();
