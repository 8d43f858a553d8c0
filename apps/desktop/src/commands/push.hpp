// Push registration: the `Push` state with the device's push token, the two push commands and
// their bodies once the capability check has passed, and the registration of the token with the
// cloud. This build offers no push: nothing sets a token, and the commands are refused by their
// capability check before any of this runs.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/client.hpp"
#include "commands/table.hpp"
#include "runtime/async.hpp"
#include "runtime/guarded.hpp"

namespace quorvel::app {

enum class PushProvider { apns = 0, fcm = 1 };
enum class PushPlatform { ios = 0, android = 1 };
enum class PushEnvironment { sandbox = 0, production = 1 };
enum class PushPermission { granted = 0, denied = 1, not_determined = 2, provisional = 3 };

std::string_view push_provider_word(PushProvider provider);
std::string_view push_platform_word(PushPlatform platform);
std::string_view push_environment_word(PushEnvironment environment);
std::string_view push_permission_word(PushPermission permission);
// How the log names the answer to the notification question ("not answered" for
// not_determined).
std::string_view push_permission_log_text(PushPermission permission);

// One device's push address.
struct PushToken {
  std::string token;
  std::string app_id;
  PushProvider provider = PushProvider::apns;
  PushPlatform platform = PushPlatform::ios;
  std::optional<PushEnvironment> environment;

  friend bool operator==(const PushToken&, const PushToken&) = default;
};

struct PushRecord {
  std::optional<PushToken> token;
  bool registered = false;
};

// The managed state `Push`: every registration attempt wakes the waiters of `wake_up` when it
// ends; the record is behind a plain lock held for a few statements.
struct Push {
  platform::WaiterList wake_up;
  platform::Guarded<PushRecord> record;
};

// What the push component needs of the cloud session, so it stays free of the core. The program
// connects these to the cloud client.
struct PushCloud {
  // True when the session holds an access token; false when it holds none or cannot say.
  std::function<boost::asio::awaitable<bool>()> has_access_token;
  // Sends `method` ("PUT" or "DELETE") "v1/me/push-devices" with `body` as JSON through the
  // session's authorised call (an access token valid for at least 30 s, a second try only after
  // a 401 that refreshed it). A 2xx answer is success; else the cloud error's description.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(
      std::string method, nlohmann::ordered_json body)>
      send;
};

// The platform's notification permission, and the request to allow notifications: this platform
// asks no question and answers not_determined.
PushPermission notification_permission();
PushPermission request_notification_permission();

// {"permission": word, "registered": bool}.
nlohmann::ordered_json push_state_reply(PushPermission permission, bool registered);
// Sets the entry "provider" to the provider's word.
void serialize_push_provider(nlohmann::ordered_json& body, PushProvider provider);
// {provider, token, environment (null without one), appId, platform}.
nlohmann::ordered_json push_registration_body(const PushToken& token);
// {provider, token}.
nlohmann::ordered_json push_unregistration_body(const PushToken& token);

// One registration attempt of the token held now; wakes the waiters when it ends, however it
// ends.
boost::asio::awaitable<void> register_push_device(std::shared_ptr<Push> push, PushCloud cloud);

// The body of `qv_push_state` after its capability check, with the platform's permission:
// starts a registration of its own when a token is held but not registered and notifications
// are allowed.
boost::asio::awaitable<nlohmann::ordered_json> push_state_body(std::shared_ptr<Push> push,
                                                               PushCloud cloud,
                                                               PushPermission permission);

inline constexpr std::chrono::seconds kPushEnableWait{10};

// The body of `qv_push_enable` after its capability check, with the answer to the request to
// allow notifications: when allowed, waits for a registration attempt to end (one that ends after
// this wait began) or `wait` to pass.
boost::asio::awaitable<nlohmann::ordered_json> push_enable_body(
    std::shared_ptr<Push> push, PushCloud cloud, PushPermission answer,
    std::chrono::steady_clock::duration wait = kPushEnableWait);

// The unregistration that sign-out runs on a build that offers push, where the device has a
// token: sends the DELETE and logs the outcome, or that `limit` passed without an answer.
boost::asio::awaitable<void> unregister_push_device(PushToken token, PushCloud cloud,
                                                    std::chrono::steady_clock::duration limit);

// The cloud session's side of PushCloud: the core's cloud client, its cached access token and
// its authorised call.
PushCloud push_cloud(std::shared_ptr<cloud::CloudClient> client);

// qv_push_state and qv_push_enable, both run as tasks after the capability check "push".
std::vector<Command> push_commands();

}  // namespace quorvel::app
