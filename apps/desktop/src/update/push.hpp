// The `Push` state: the device's push token and whether it is registered with the cloud. This
// build offers no push, so nothing ever sets a token; the state exists, empty, for the page's
// push commands to read.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/async.hpp"

namespace quorvel::app {

enum class PushProvider : std::uint8_t { apns = 0, fcm = 1 };
enum class PushPlatform : std::uint8_t { ios = 0, android = 1 };
enum class PushEnvironment : std::uint8_t { sandbox = 0, production = 1 };

struct PushToken {
  std::string token;
  std::string appId;
  PushProvider provider = PushProvider::apns;
  PushPlatform platform = PushPlatform::ios;
  std::optional<PushEnvironment> environment;
};

struct Push {
  // Woken when a registration attempt ends.
  platform::WaiterList registered_wake;
  std::mutex mutex;
  std::optional<PushToken> token;
  bool registered = false;
};

}  // namespace quorvel::app
