// The names shared by the page init script (shell/page.js), the bridge relay script
// (shell/bridge_relay.js) and the native command bridge. The scripts spell the same texts; a unit
// test checks that they agree.
//
// How a page call travels:
//  1. The page calls window.__QUORVEL__.core.invoke(command, args). page.js dispatches a
//     cancelable CustomEvent kInvokeEvent on window; its detail is a JSON string
//     {"id": <number>, "cmd": <command>, "args": <args or {}>}.
//  2. The relay, injected into the top frame only and into the isolated script world
//     kScriptWorld, listens for that event, cancels it (page.js reads the cancellation as
//     "the bridge is there"; without it, invoke rejects with the "unsupported" object), and
//     posts the JSON string {"cmd": ..., "args": ...} to
//     window.webkit.messageHandlers[kMessageHandler] (the reply variant).
//  3. The native handler, registered for kMessageHandler in kScriptWorld, checks the command
//     access table against the main web view's current address and the window label, runs the
//     command, and replies with a string holding the JSON envelope {"ok": <answer>} or
//     {"err": <error>} (an access refusal is {"err": "Command x not allowed by ACL"}).
//  4. The relay dispatches a CustomEvent kReplyEvent on window whose detail is the JSON string
//     {"id": <same id>, "ok": ...} or {"id": ..., "err": ...}; page.js resolves or rejects the
//     call's promise with that value.
// Page events go the other way through window.__QUORVEL_DELIVER__(event, payload), evaluated in
// the main world (see shell/page_delivery.hpp).
#pragma once

#include <string_view>

namespace quorvel::app::bridge {

// The page-facing global: window.__QUORVEL__ = {core: {invoke}, event: {listen}}.
inline constexpr std::string_view kPageGlobal = "__QUORVEL__";
// The delivery function that page.js defines and the native side calls.
inline constexpr std::string_view kDeliverFunction = "__QUORVEL_DELIVER__";

// The isolated script world in which the relay runs and the message handler is registered.
inline constexpr std::string_view kScriptWorld = "quorvel-bridge";
// The script message handler's name (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kMessageHandler = "quorvelInvoke";

// DOM events on window between page.js (page world) and the relay (isolated world).
inline constexpr std::string_view kInvokeEvent = "quorvel-bridge:invoke";
inline constexpr std::string_view kReplyEvent = "quorvel-bridge:reply";

// Keys of the messages and envelopes.
inline constexpr std::string_view kKeyId = "id";
inline constexpr std::string_view kKeyCmd = "cmd";
inline constexpr std::string_view kKeyArgs = "args";
inline constexpr std::string_view kKeyOk = "ok";
inline constexpr std::string_view kKeyErr = "err";

}  // namespace quorvel::app::bridge
