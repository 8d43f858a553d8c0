/*
 * Tells the cloud where to send this device's notifications, withdraws that again, and answers the
 * two push commands with the permission and the registration state. The shared Push state ties the
 * parts together: register_push_device writes the registered flag and then wakes the waiters,
 * while the command bodies read the flag and check it against the session. The cloud is reached
 * through the two functions of a PushCloud, which push_cloud fills in, so the registration logic
 * does not depend on the client. Both commands pass the capability check before they look up any
 * state.
 */
#include "commands/push.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "cloud/session.hpp"
#include "commands/states.hpp"
#include "log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"

namespace quorvel::app {
namespace {

constexpr std::string_view kLogTag = "push";
constexpr std::string_view kCapability = "push";
// Registering and unregistering share this path; the method, PUT or DELETE, tells them apart.
constexpr std::string_view kPushDevicesPath = "v1/me/push-devices";

// A 2xx answer is all the cloud has to say; its body, empty or not, is not read.
platform::json::Result<bool> any_body(std::string_view) {
  // The value is a placeholder for the result type authorised_call needs; push_cloud drops it.
  return true;
}

// Provisional permission counts as allowed. An unanswered question does not, so it neither starts
// a registration nor makes push_enable_body wait.
bool allows_notifications(PushPermission permission) {
  return permission == PushPermission::granted || permission == PushPermission::provisional;
}

// The stored flag, believed only while the session still holds an access token.
boost::asio::awaitable<bool> registered_now(const Push& push, const PushCloud& cloud) {
  // The flag is copied out so that the lock is released before the co_await below and is not held
  // while the coroutine is suspended. When the flag is false the session is not asked at all.
  const bool stored = push.record.with([](const PushRecord& r) { return r.registered; });
  if (!stored) co_return false;
  co_return co_await cloud.has_access_token();
}

// Ends when the wake-up is triggered after `since`; true then, so a time limit can race it.
boost::asio::awaitable<bool> woken(std::shared_ptr<Push> push, platform::WaiterList::Ticket since) {
  // push is held by value, so the list of waiters stays alive for as long as this wait does.
  co_await push->wake_up.wait(since);
  co_return true;
}

}  // namespace

std::string_view push_provider_word(PushProvider provider) {
  // A two-way test: any value other than apns becomes "fcm". A new enumerator would need its own
  // branch here, and the same goes for the platform and environment words below.
  return provider == PushProvider::apns ? "apns" : "fcm";
}

std::string_view push_platform_word(PushPlatform platform) {
  return platform == PushPlatform::ios ? "ios" : "android";
}

std::string_view push_environment_word(PushEnvironment environment) {
  return environment == PushEnvironment::sandbox ? "sandbox" : "production";
}

std::string_view push_permission_word(PushPermission permission) {
  // There is no default case, so a compiler that warns about switches can point out an enumerator
  // without a word. The return after the switch serves values outside the enum.
  switch (permission) {
    case PushPermission::granted:
      return "granted";
    case PushPermission::denied:
      return "denied";
    case PushPermission::not_determined:
      return "not_determined";
    case PushPermission::provisional:
      return "provisional";
  }
  return "not_determined";
}

std::string_view push_permission_log_text(PushPermission permission) {
  return permission == PushPermission::not_determined ? "not answered"
                                                      : push_permission_word(permission);
}

PushPermission notification_permission() {
  return PushPermission::not_determined;
}

// With this answer allows_notifications is false, so push_enable_body replies without waiting for
// a registration.
PushPermission request_notification_permission() {
  return PushPermission::not_determined;
}

nlohmann::ordered_json push_state_reply(PushPermission permission, bool registered) {
  nlohmann::ordered_json reply;
  reply["permission"] = push_permission_word(permission);
  reply["registered"] = registered;
  return reply;
}

// Shared by both request bodies, so a token is withdrawn under the same provider word it was
// registered with.
void serialize_push_provider(nlohmann::ordered_json& body, PushProvider provider) {
  body["provider"] = push_provider_word(provider);
}

nlohmann::ordered_json push_registration_body(const PushToken& token) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  serialize_push_provider(body, token.provider);
  body["token"] = token.token;
  body["environment"] = token.environment
                            ? nlohmann::ordered_json(push_environment_word(*token.environment))
                            : nlohmann::ordered_json(nullptr);
  body["appId"] = token.app_id;
  body["platform"] = push_platform_word(token.platform);
  return body;
}

nlohmann::ordered_json push_unregistration_body(const PushToken& token) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  serialize_push_provider(body, token.provider);
  body["token"] = token.token;
  return body;
}

boost::asio::awaitable<void> register_push_device(std::shared_ptr<Push> push, PushCloud cloud) {
  // A copy of the token is taken, both to send it without holding the lock and to compare it with
  // the record once the answer is in.
  auto token = push->record.with([](const PushRecord& r) { return r.token; });
  // Without a token the session is not asked. signed_in therefore implies a token, which makes the
  // dereference below valid.
  const bool signed_in = token && co_await cloud.has_access_token();
  if (!signed_in) {
    // Nothing was sent, but the attempt has ended; without this wake-up push_enable_body would
    // wait out its whole limit.
    push->wake_up.notify_all();
    co_return;
  }
  auto body = push_registration_body(*token);
  auto sent = co_await cloud.send("PUT", std::move(body));
  // An answer about a token that has since been replaced says nothing about the new one.
  push->record.with([&](PushRecord& r) {
    // A failed attempt also clears the flag an earlier success set, so that push_state_body can
    // start another. The comparison covers every field of PushToken, so a changed environment
    // counts as a different token too.
    if (r.token == token) r.registered = sent.has_value();
  });
  if (sent) {
    app_log(kLogTag, "this device is sent the account's notifications");
  } else {
    app_log(kLogTag,
            fmt::format("Quorvel could not be told where to send notifications: {}", sent.error()));
  }
  // Comes after the flag is written, so a woken waiter reads the outcome of this attempt.
  push->wake_up.notify_all();
}

boost::asio::awaitable<nlohmann::ordered_json> push_state_body(std::shared_ptr<Push> push,
                                                               PushCloud cloud,
                                                               PushPermission permission) {
  const bool registered = co_await registered_now(*push, cloud);
  const bool has_token = push->record.with([](const PushRecord& r) { return r.token.has_value(); });
  // registered is also false when the flag is set but the session holds no access token. An
  // attempt started then ends at its own session check if that is still so.
  if (has_token && !registered && allows_notifications(permission)) {
    auto executor = co_await boost::asio::this_coro::executor;
    // The attempt runs on its own with copies of push and cloud, because it can outlive this call.
    // The reply below still says registered false; a later call shows the result.
    platform::spawn(executor, register_push_device(push, cloud), "register_push_device");
  }
  co_return push_state_reply(permission, registered);
}

// Starts no registration itself: it waits for an attempt that runs elsewhere to end.
boost::asio::awaitable<nlohmann::ordered_json> push_enable_body(
    std::shared_ptr<Push> push, PushCloud cloud, PushPermission answer,
    std::chrono::steady_clock::duration wait) {
  app_log(kLogTag, fmt::format("the system's question about notifications was answered: {}",
                               push_permission_log_text(answer)));
  if (allows_notifications(answer)) {
    // A registration that ended before this point does not count: the ticket is taken now.
    const auto since = push->wake_up.ticket();
    (void)co_await platform::with_timeout(woken(push, since), wait);
  }
  // Read afresh whether the wait ended by a wake-up or by the time limit. Running out of time is
  // no error, and a failed attempt wakes the wait as well, so the reply simply gives the state as
  // it now stands.
  const bool registered = co_await registered_now(*push, cloud);
  co_return push_state_reply(answer, registered);
}

// Works from its own copy of the token and leaves the Push record alone. A refusal or a timeout is
// logged and not returned, so the sign-out can go on.
boost::asio::awaitable<void> unregister_push_device(PushToken token, PushCloud cloud,
                                                    std::chrono::steady_clock::duration limit) {
  // The request is a coroutine that starts when it is awaited, so the limit covers all of it.
  auto request = cloud.send("DELETE", push_unregistration_body(token));
  auto sent = co_await platform::with_timeout(std::move(request), limit);
  // Two layers again: an empty outer value means the limit passed, while the inner one carries the
  // cloud's answer or its error text.
  if (!sent) {
    app_log(kLogTag, "Quorvel did not answer in time about notifications; signing out anyway");
  } else if (*sent) {
    app_log(kLogTag, "this device is no longer sent the account's notifications");
  } else {
    app_log(kLogTag, fmt::format("Quorvel could not be told to stop sending notifications here: {}",
                                 sent->error()));
  }
}

// The two lambdas are coroutines that read client from their closure, so the PushCloud must live
// until each call has finished. The coroutines that use it hold a copy in their own frame or are
// awaited by one that does.
PushCloud push_cloud(std::shared_ptr<cloud::CloudClient> client) {
  PushCloud cloud;
  cloud.has_access_token = [client]() -> boost::asio::awaitable<bool> {
    auto token = co_await cloud::session_access_token(client);
    co_return token && token->has_value();
  };
  cloud.send = [client](std::string method, nlohmann::ordered_json body)
      -> boost::asio::awaitable<std::expected<void, std::string>> {
    auto sent = co_await cloud::authorised_call<bool>(
        client, std::move(method), std::string(kPushDevicesPath),
        std::optional<cloud::JsonValue>(std::move(body)), &any_body);
    if (!sent) co_return std::unexpected(cloud::fmt_cloud_error(sent.error()));
    co_return std::expected<void, std::string>{};
  };
  return cloud;
}

namespace {

struct PushParts {
  std::shared_ptr<Push> push;
  PushCloud cloud;
};

// The native state supplies the cloud client, and Push is looked up separately, so either can be
// missing and end the command with an error.
std::expected<PushParts, CommandError> push_parts(const CommandContext& context) {
  auto native = native_of(context);
  if (!native) return std::unexpected(native.error());
  auto push = context.app->state<Push>();
  if (!push) return std::unexpected(command_error("error", "Quorvel is still starting."));
  return PushParts{std::move(push), push_cloud((*native)->core->cloud)};
}

boost::asio::awaitable<CommandResult> qv_push_state(CommandContext context) {
  if (auto allowed = require_capability(kCapability); !allowed)
    co_return std::unexpected(allowed.error());
  auto parts = push_parts(context);
  if (!parts) co_return std::unexpected(parts.error());
  co_return co_await push_state_body(parts->push, parts->cloud, notification_permission());
}

boost::asio::awaitable<CommandResult> qv_push_enable(CommandContext context) {
  if (auto allowed = require_capability(kCapability); !allowed)
    co_return std::unexpected(allowed.error());
  auto parts = push_parts(context);
  if (!parts) co_return std::unexpected(parts.error());
  // The permission request is evaluated before the body starts, so the time spent on it does not
  // count against the wait, which is left at kPushEnableWait.
  co_return co_await push_enable_body(parts->push, parts->cloud, request_notification_permission());
}

}  // namespace

// Neither command reads arguments; the lambdas drop the JSON to fit the table's signature.
std::vector<Command> push_commands() {
  return {
      {"qv_push_state",
       Run::task,
       {},
       [](CommandContext context, nlohmann::json) { return qv_push_state(std::move(context)); }},
      {"qv_push_enable",
       Run::task,
       {},
       [](CommandContext context, nlohmann::json) { return qv_push_enable(std::move(context)); }},
  };
}

}  // namespace quorvel::app
