/*
 * Runs the device-code sign-in, hands out access tokens, signs out and tells the page how the
 * sign-in stands. A start asks the cloud for a code, records the attempt in the shared sign_in
 * state and spawns a task that polls until approval, refusal, failure, expiry or cancellation. Two
 * pieces of state are shared: sign_in, reached through with(), and the cloud session, guarded by
 * its own lock. A start or a sign-out first raises the attempt number and takes the old poll
 * handle out, then sets that handle's event, so an overtaken task can tell that the state is no
 * longer its own.
 */
#include "commands/session.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/url/url.hpp>

#include "agent/claims.hpp"
#include "cloud/session.hpp"
#include "commands/arguments.hpp"
#include "commands/states.hpp"
#include "json/json_text.hpp"
#include "log.hpp"
#include "navigation.hpp"
#include "routes.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "shell/page_events.hpp"
#include "text/ascii.hpp"

namespace quorvel::app {
namespace {

namespace json = platform::json;
using Json = nlohmann::ordered_json;

void session_log(std::string_view line) {
  app_log("session", line);
}

// signed_out breaks out to the shared return, so a value outside the enum also reads as
// "signed_out" and the function always returns a word.
std::string_view state_word(SessionState state) {
  switch (state) {
    case SessionState::signing_in:
      return "signing_in";
    case SessionState::signed_in:
      return "signed_in";
    case SessionState::signed_out:
      break;
  }
  return "signed_out";
}

CommandError cloud_failure(const cloud::CloudError& error) {
  return command_error_from_core(cloud::error_code_of(error));
}

// What one poll task carries; the task owns its copy.
struct PendingSignIn {
  SignInDetails details;
  // Sent to the cloud with each poll; it is kept apart from the details because those go to the
  // page.
  std::string deviceCode;
  std::chrono::milliseconds interval;
  // The value of sign_in.attempt when this task was made; the task compares the two at its end to
  // see whether it was overtaken.
  std::uint64_t attempt = 0;
};

// An outcome of kind failed must carry an error, because device_code_poll_task dereferences it
// without a check.
struct SignInOutcome {
  enum class Kind { approved, declined, expired, failed };
  Kind kind = Kind::failed;
  std::string user_id;
  std::optional<cloud::CloudError> error;
};

// A form value: letters, digits and "-._~" kept, a blank as "+", every other byte as %XX.
std::string form_encode(std::string_view text) {
  // Works byte by byte, so a UTF-8 "é" comes out as the two escapes %C3%A9, and "AB 1~" becomes
  // "AB+1~".
  std::string out;
  for (char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (platform::text::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // The cast gives a value from 0 to 255 whatever the sign of char, and 02 pads to two digits,
      // so a newline becomes %0A.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Only builds the request; the caller chooses how it is sent and read: fetch_json for a start,
// fetch_token_pair for a poll, fetch_answer for a logout.
cloud::RequestBuild post_json(const cloud::CloudClient& client, std::string_view path,
                              const Json& body) {
  platform::net::Request request("POST", cloud::join_url(client.base(), path));
  request.headers.set("Content-Type", "application/json");
  request.set_body(json::dump_json(body));
  return request;
}

cloud::RequestBuild start_request(const cloud::CloudClient& client) {
  return post_json(client, "v1/auth/device/start",
                   Json{{"clientName", std::string(core::kClientName)}, {"kind", "device"}});
}

cloud::RequestBuild logout_request(const cloud::CloudClient& client,
                                   const std::string& refresh_token) {
  return post_json(client, "v1/auth/logout", Json{{"refreshToken", refresh_token}});
}

cloud::RequestBuild poll_request(const cloud::CloudClient& client, const std::string& code) {
  return post_json(client, "v1/auth/device/poll", Json{{"deviceCode", code}});
}

// One poll, or none when the task was cancelled first.
boost::asio::awaitable<std::optional<std::expected<cloud::TokenPair, cloud::CloudError>>> poll_once(
    std::shared_ptr<cloud::CloudClient> client, std::shared_ptr<SignInPoll> poll,
    std::string device_code) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The parameters are taken by value so that the coroutine frame owns them while it is suspended.
  auto request = poll_request(*client, device_code);
  // The || ends when one side finishes and cancels the other, so a cancelled sign-in also drops a
  // request in flight. Index 0 is the cloud's answer, which may itself be an error, and index 1 is
  // the event.
  auto raced =
      co_await (cloud::fetch_token_pair(client, std::move(request)) || poll->cancelled.wait());
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// Waits for approval; none when a newer start or a sign-out took over.
boost::asio::awaitable<std::optional<SignInOutcome>> wait_for_approval(
    std::shared_ptr<Native> native, std::shared_ptr<SignInPoll> poll, PendingSignIn pending) {
  using Kind = SignInOutcome::Kind;
  auto client = native->core->cloud;
  // Grows with each "slow_down" and is never lowered again during this sign-in.
  auto interval = pending.interval;
  for (;;) {
    // A sleep that a cancellation cuts short: a true result means the event came before the
    // interval ran out. It stands at the top of the loop, so the first poll also waits one
    // interval.
    if (co_await platform::with_timeout(poll->cancelled.wait(), interval)) co_return std::nullopt;
    // Checked after the wait and before the request, so a code that ran out during the wait is not
    // polled again. A time equal to expiresAt already counts as expired.
    if (cloud::unix_now_ms() >= pending.details.expiresAt) co_return SignInOutcome{Kind::expired};
    auto answer = co_await poll_once(client, poll, pending.deviceCode);
    // The outer optional is empty only for a cancellation; a cloud error sits in the expected
    // inside it and is sorted below.
    if (!answer) co_return std::nullopt;
    if (*answer) {
      // Held across both the check and the store. A sign-out either set the event before this
      // check, which then sees it, or waits for this lock and clears what was stored here.
      auto guard = co_await client->session().lock();
      // A sign-out or a newer start cancels before it takes this lock: a session that comes
      // back later must not sign the user in again.
      if (poll->cancelled.is_set()) co_return std::nullopt;
      // Copied out first, because the next statement moves the whole token pair away.
      std::string user = (*answer)->user.id;
      co_await cloud::store_session(*guard, client->store(), std::move(**answer));
      co_return SignInOutcome{Kind::approved, std::move(user)};
    }
    const cloud::CloudError& error = answer->error();
    if (const auto* api = error.as_api()) {
      // Not approved yet: poll again at the same interval.
      if (api->code == "authorization_pending") continue;
      if (api->code == "slow_down") {
        // The longer interval holds for the later polls too: 5 s becomes 10 s, and a second
        // "slow_down" makes it 15 s.
        interval = slowed_poll_interval(interval);
        continue;
      }
      if (api->code == "access_denied") co_return SignInOutcome{Kind::declined};
      if (api->code == "expired_token") co_return SignInOutcome{Kind::expired};
      // An API error with a code not handled above ends the sign-in, and the error goes along for
      // the log.
      co_return SignInOutcome{Kind::failed, {}, error};
    }
    // An unreachable cloud never ends the sign-in; only expiry does.
    if (std::holds_alternative<cloud::CloudError::Unreachable>(error.kind)) continue;
    co_return SignInOutcome{Kind::failed, {}, error};
  }
}

boost::asio::awaitable<void> device_code_poll_task(AppHandle app, std::shared_ptr<Native> native,
                                                   std::shared_ptr<SignInPoll> poll,
                                                   PendingSignIn pending) {
  using Kind = SignInOutcome::Kind;
  // Read before pending is moved into wait_for_approval.
  const std::uint64_t attempt = pending.attempt;
  auto outcome = co_await wait_for_approval(native, poll, std::move(pending));
  if (!outcome) co_return;
  // The comparison and the clearing share one with() call. If this task is attempt 3 and a newer
  // start made it 4, the handle and details there belong to attempt 4 and must stay.
  const bool current = native->sign_in.with([&](SignInState& s) {
    if (s.attempt != attempt) return false;
    s.pending.reset();
    s.poll_task.reset();
    return true;
  });
  if (!current) co_return;
  switch (outcome->kind) {
    case Kind::failed:
      session_log(fmt::format("the sign-in failed: {}", cloud::fmt_cloud_error(*outcome->error)));
      break;
    case Kind::expired:
      session_log("the sign-in was not approved in time");
      break;
    case Kind::declined:
      session_log("the sign-in was declined");
      break;
    case Kind::approved: {
      session_log("signed in");
      // The sign-in stands even if this fails: the error is only logged, and the sync loops are
      // poked either way.
      auto desktop = co_await agent::desktop_id(native->agent);
      if (!desktop)
        session_log(fmt::format("the first heartbeat was not sent: {}", desktop.error().message));
      native->agent->poke_sync_loops();
      break;
    }
  }
  // Sent for each kind of outcome, since a refusal or an expiry also ends the page's "signing_in".
  // The pending details are cleared above, so the snapshot no longer finds them.
  co_await deliver_session_event(app, native);
}

// ---- the commands -------------------------------------------------------------------------------

boost::asio::awaitable<CommandResult> session_state_body(CommandContext context, nlohmann::json) {
  auto native = native_of(context);
  if (!native) co_return std::unexpected(native.error());
  auto status = co_await session_snapshot(*native);
  if (!status) co_return std::unexpected(status.error());
  co_return session_status_json(*status);
}

// Optional: a call that leaves it out opens the browser, since flag() below gets true as its
// default.
constexpr ArgField kStartArgs[] = {{"openBrowser", ArgType::boolean, false}};

boost::asio::awaitable<CommandResult> session_start_body(CommandContext context,
                                                         nlohmann::json raw) {
  auto args = read_arguments(raw, kStartArgs);
  if (!args) co_return std::unexpected(args.error());
  const bool open_browser = args->flag("openBrowser", true);
  // Both states are looked up before the cloud is asked, so a call refused here starts no sign-in
  // there.
  auto native = native_of(context);
  if (!native) co_return std::unexpected(native.error());
  auto shell = shell_of(context);
  if (!shell) co_return std::unexpected(shell.error());
  auto client = (*native)->core->cloud;

  // Nothing in sign_in has changed yet, so a start that fails here leaves an earlier sign-in
  // waiting undisturbed.
  auto start =
      co_await cloud::fetch_json<DeviceStart>(client, start_request(*client), &decode_device_start);
  if (!start) co_return std::unexpected(cloud_failure(start.error()));

  // expiresIn is a span in seconds, so it is turned into a point on the local clock as soon as the
  // answer is in.
  SignInDetails details{start->userCode, start->verificationUri, start->verificationUriComplete,
                        sign_in_expires_at(cloud::unix_now_ms(), start->expiresIn)};
  // The task's handle is in place before the task exists, so a later start or a sign-out always
  // finds the handle to cancel.
  auto poll = std::make_shared<SignInPoll>();
  std::shared_ptr<SignInPoll> previous;
  // The handle, the number and the details change in one with() call, so no other with() call sees
  // a mix of two attempts.
  const std::uint64_t attempt = (*native)->sign_in.with([&](SignInState& s) {
    previous = std::exchange(s.poll_task, poll);
    s.attempt += 1;
    s.pending = details;
    return s.attempt;
  });
  // The attempt number already differs by now, so the old task leaves the new state alone when it
  // wakes. Null when no poll was running.
  if (previous) previous->cancelled.set();

  session_log("sign-in started; waiting for it to be approved in the browser");
  co_await deliver_session_event(context.app, *native);
  // A browser that does not open is only logged, and the poll task is spawned all the same. With
  // openBrowser false neither the opening nor the log line happens.
  if (open_browser &&
      !open_https_throttled(*context.app, **shell, sign_in_link((*shell)->site, details.userCode)))
    session_log("the browser could not be opened; the code is still good to type in by hand");

  // The task runs on after this command has answered, so it gets its own copies of the details and
  // the shared pointers.
  platform::spawn(platform::runtime_executor(),
                  device_code_poll_task(context.app, *native, poll,
                                        PendingSignIn{details, start->deviceCode,
                                                      poll_interval(start->interval), attempt}),
                  "sign-in poll");
  co_return sign_in_details_json(details);
}

constexpr ArgField kTokenArgs[] = {{"minValidityMs", ArgType::unsigned_integer, false}};

boost::asio::awaitable<CommandResult> session_token_body(CommandContext context,
                                                         nlohmann::json raw) {
  auto args = read_arguments(raw, kTokenArgs);
  if (!args) co_return std::unexpected(args.error());
  const std::uint64_t min_validity = args->number("minValidityMs", 0);
  // The limit itself passes and 600001 is refused. It also keeps the value well inside the signed
  // type it is cast to below.
  if (min_validity > kMaxMinValidityMs)
    co_return std::unexpected(invalid_args_error("minValidityMs must be at most 600000"));
  auto native = native_of(context);
  if (!native) co_return std::unexpected(native.error());
  auto token =
      co_await cloud::access_token((*native)->core->cloud, static_cast<std::int64_t>(min_validity));
  if (!token) co_return std::unexpected(cloud_failure(token.error()));
  // No token is not a failure: the page gets null, while a cloud error was returned above.
  if (!*token) co_return nullptr;
  // Only the access token and its expiry are handed to the page; the refresh token that a sign-out
  // uses is not among them.
  Json answer;
  answer["accessToken"] = (*token)->accessToken;
  answer["accessTokenExpiresAt"] = (*token)->accessTokenExpiresAt;
  co_return answer;
}

boost::asio::awaitable<CommandResult> session_sign_out_body(CommandContext context,
                                                            nlohmann::json) {
  auto native = native_of(context);
  if (!native) co_return std::unexpected(native.error());
  // Raising the attempt number even when no poll is running does no harm, and it makes a task that
  // is just finishing see itself as overtaken.
  auto previous = (*native)->sign_in.with([](SignInState& s) {
    s.attempt += 1;
    s.pending.reset();
    return std::exchange(s.poll_task, nullptr);
  });
  // Must come before the lock below, because wait_for_approval looks at this event once it holds
  // that lock.
  if (previous) previous->cancelled.set();

  auto client = (*native)->core->cloud;
  {
    // Held through the logout request and the clearing, so no approved poll can store a session in
    // between.
    auto guard = co_await client->session().lock();
    auto loaded = co_await cloud::load_session(*guard, client->store());
    // When the session cannot be loaded the command ends here with the error, before anything
    // stored is cleared; the waiting sign-in has already been cancelled.
    if (!loaded) co_return std::unexpected(cloud_failure(loaded.error()));
    if (guard->session) {
      // Whatever comes back, or nothing within 15 s, the local sign-out goes on.
      (void)co_await cloud::fetch_answer(
          client, logout_request(*client, guard->session->refreshToken), kLogoutTimeout);
    }
    // Runs with or without a loaded session. The block ends right after it, so the lock is free
    // again before the event is delivered.
    co_await cloud::clear_session(*guard, client->store());
  }
  (*native)->agent->reset_agent_state();
  session_log("signed out");
  co_await deliver_session_event(context.app, *native);
  co_return nullptr;
}

}  // namespace

// ordered_json keeps the order of insertion, so the order of these lines is the order of the keys.
nlohmann::ordered_json sign_in_details_json(const SignInDetails& details) {
  Json out;
  out["userCode"] = details.userCode;
  out["verificationUri"] = details.verificationUri;
  out["verificationUriComplete"] = details.verificationUriComplete;
  out["expiresAt"] = details.expiresAt;
  return out;
}

nlohmann::ordered_json session_status_json(const SessionStatus& status) {
  Json out;
  out["status"] = state_word(status.status);
  // Both arms are spelled as Json because a conditional expression needs one common type.
  out["userId"] = status.userId ? Json(*status.userId) : Json(nullptr);
  out["signIn"] = status.signIn ? sign_in_details_json(*status.signIn) : Json(nullptr);
  return out;
}

json::Result<DeviceStart> decode_device_start(std::string_view text) {
  auto root = json::parse_strict(text);
  if (!root) return std::unexpected(std::move(root.error()));
  auto object = json::StrictObject::from(*root);
  if (!object) return std::unexpected(std::move(object.error()));
  DeviceStart out;
  // Pairs each key with the member it fills and stops at the first one that is missing or not a
  // string, so no half-filled DeviceStart is returned.
  for (auto [key, field] :
       {std::pair{"deviceCode", &out.deviceCode}, std::pair{"userCode", &out.userCode},
        std::pair{"verificationUri", &out.verificationUri},
        std::pair{"verificationUriComplete", &out.verificationUriComplete}}) {
    auto value = object->required_string(key);
    if (!value) return std::unexpected(std::move(value.error()));
    *field = std::move(*value);
  }
  auto expires_in = object->required_i64("expiresIn");
  if (!expires_in) return std::unexpected(std::move(expires_in.error()));
  auto interval = object->required_i64("interval");
  if (!interval) return std::unexpected(std::move(interval.error()));
  // The numbers are taken as they come; negative and huge ones are dealt with by
  // sign_in_expires_at and poll_interval.
  out.expiresIn = *expires_in;
  out.interval = *interval;
  return out;
}

std::int64_t sign_in_expires_at(std::int64_t now_ms, std::int64_t expires_in_s) {
  std::int64_t span = 0;
  std::int64_t out = 0;
  // The sum is tried only if the product fits. With now_ms 1000, 600 s gives 601000 and -5 s gives
  // 1000; 9223372036854776 s already overflows the product.
  if (__builtin_mul_overflow(std::max<std::int64_t>(expires_in_s, 0), 1000, &span) ||
      __builtin_add_overflow(now_ms, span, &out))
    return std::numeric_limits<std::int64_t>::max();
  return out;
}

std::chrono::milliseconds poll_interval(std::int64_t interval_s) {
  std::int64_t ms = 0;
  // 5 gives 5000 ms, and 0 or -1 gives the 50 ms floor. A large value that still fits in
  // milliseconds is held at the ceiling, while one that overflows falls back to 5 s.
  if (__builtin_mul_overflow(std::max<std::int64_t>(interval_s, 0), 1000, &ms))
    return kPollOverflow;
  return std::clamp(std::chrono::milliseconds(ms), kPollFloor, kPollCeiling);
}

std::chrono::milliseconds slowed_poll_interval(std::chrono::milliseconds interval) {
  const std::chrono::milliseconds step = kSlowDownStep;
  // Comparing against the ceiling less the step settles the case before adding, so the sum never
  // exceeds what a timer takes.
  return interval > kPollCeiling - step ? kPollCeiling : interval + step;
}

std::string sign_in_link(boost::urls::url_view site, std::string_view user_code) {
  boost::urls::url link = site_url_with_path(site, "/link");
  // set_encoded_query expects text that is already escaped. Encoding the code first keeps its
  // characters from being read as query syntax: "A&B" becomes code=A%26B.
  link.set_encoded_query("code=" + form_encode(user_code) + "&qv-here=1");
  return std::string(link.buffer());
}

boost::asio::awaitable<std::expected<SessionStatus, CommandError>> session_snapshot(
    std::shared_ptr<Native> native) {
  auto user = co_await cloud::session_user_id(native->core->cloud);
  if (!user) co_return std::unexpected(cloud_failure(user.error()));
  // A stored session wins: while one exists, a sign-in that also waits is not reported.
  if (*user) co_return SessionStatus{SessionState::signed_in, std::move(**user), std::nullopt};
  // Returns a copy, so the details can be used after with() has ended.
  auto pending = native->sign_in.with([](SignInState& s) { return s.pending; });
  if (pending) co_return SessionStatus{SessionState::signing_in, std::nullopt, std::move(pending)};
  co_return SessionStatus{};
}

boost::asio::awaitable<void> deliver_session_event(AppHandle app, std::shared_ptr<Native> native) {
  auto status = co_await session_snapshot(native);
  // A snapshot that fails sends no event, and the callers are not told.
  if (!status || !app) co_return;
  deliver_page_event(app, app->state<Shell>(), "qv:session", session_status_json(*status));
}

// These entries leave the third slot empty and fill the fourth, the task body, which is the one
// invoke_handler uses for Run::task.
std::vector<Command> session_commands() {
  return {
      {"qv_session_state", Run::task, {}, session_state_body},
      {"qv_session_start", Run::task, {}, session_start_body},
      {"qv_session_token", Run::task, {}, session_token_body},
      {"qv_session_sign_out", Run::task, {}, session_sign_out_body},
  };
}

}  // namespace quorvel::app
