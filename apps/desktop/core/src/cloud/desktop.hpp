// The desktop record: what the cloud keeps of this computer (its name, platform, program and
// bridge versions, the background setting and the last failed self-update), sent with PUT
// "v1/desktop"; the cloud answers with its record, whose id is the desktop id.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "platform/json/strict_json.hpp"

namespace quorvel::cloud {

enum class Platform : std::uint8_t { macos = 0, windows = 1, linux_ = 2, ios = 3, android = 4 };
std::string_view platform_word(Platform platform);

// The version of the page command bridge this program speaks.
inline constexpr std::uint32_t kBridgeVersion = 1;

// The last failed self-update: the reason's word ("read_only", "permission", "download",
// "signature" or "other") and the version that could not be installed.
struct UpdateFailure {
  std::string reason;
  std::string version;
  friend bool operator==(const UpdateFailure&, const UpdateFailure&) = default;
};

struct DesktopRecord {
  std::optional<std::string> name;
  Platform platform = Platform::linux_;
  std::string version;
  std::uint32_t bridge = kBridgeVersion;
  bool background = false;
  std::optional<UpdateFailure> updateFailure;
};

// {"name","platform","version","bridge","background","updateFailure"}: name null when absent,
// updateFailure left out entirely when there is none.
JsonValue desktop_record_json(const DesktopRecord& record);

// The cloud's answer; only the id is used.
struct Desktop {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> platform;
  std::optional<std::string> version;
  std::optional<std::int64_t> bridge;
  bool background = false;
  bool online = false;
  std::optional<std::int64_t> lastSeenAt;
};

platform::json::Result<Desktop> decode_desktop(std::string_view text);

// PUT "v1/desktop" through the authorised call.
boost::asio::awaitable<std::expected<Desktop, CloudError>> put_desktop_record(
    std::shared_ptr<CloudClient> client, DesktopRecord record);

}  // namespace quorvel::cloud
