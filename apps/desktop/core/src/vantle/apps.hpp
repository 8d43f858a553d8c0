// A Vantle's games: the app list and its tolerant reader, the path and actions of one app,
// and the upload of an install file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vantle/api.hpp"
#include "vantle/error.hpp"

namespace quorvel::vantle {

struct VantleApp {
  std::string id;    // never empty
  std::string name;  // never empty
  std::string raw;   // the whole entry as compact JSON, members ordered by key bytes
  std::optional<std::string> package;
  std::optional<std::string> packageId;
  std::optional<std::string> kind;
  std::optional<std::string> versionName;
  std::optional<std::int64_t> versionCode;
  std::optional<bool> running;

  friend bool operator==(const VantleApp&, const VantleApp&) = default;
};

struct VantleAppList {
  std::vector<VantleApp> apps;
  bool readable = false;       // the answer held a list at all (an empty one included)
  std::uint16_t status = 200;  // the HTTP status of the Vantle's answer
};

// The answer to an upload, each value read when the body is a JSON object.
struct UploadAnswer {
  std::optional<std::string> packageName;
  std::optional<std::string> appId;
  std::optional<std::string> message;
};

// GET "v1/apps" with the token, under the request time-out.
boost::asio::awaitable<std::expected<VantleAppList, VantleError>> list_vantle_apps(
    VantleApi api, std::string token);

// `method` on one app's path ("launch" or "stop" with POST, nothing with DELETE), with the
// token, under the request time-out. A blank id is refused before anything is sent.
boost::asio::awaitable<std::expected<std::string, VantleError>> vantle_app_action(
    std::string method, VantleApi api, std::string token, std::string app_id,
    std::optional<std::string> action);

// POST "v1/apps": the file as the one multipart part "file" named `file_name`, streamed from
// the file opened once, under the upload time-out. Anything but a regular file is refused.
boost::asio::awaitable<std::expected<UploadAnswer, VantleError>> upload_artifact(
    VantleApi api, std::string token, std::filesystem::path file, std::string file_name);

// The same upload from a file that is already open: that descriptor is examined and sent, so the
// bytes someone checked are the bytes that go out. `on_sent` hears the file's bytes handed to the
// connection so far (on the connection's strand).
boost::asio::awaitable<std::expected<UploadAnswer, VantleError>> upload_open_artifact(
    VantleApi api, std::string token, std::shared_ptr<const platform::net::OwnedFd> file,
    std::string file_name, std::function<void(std::uint64_t)> on_sent = {});

VantleAppList parse_app_list(std::string_view body);
std::optional<VantleApp> parse_app_entry(const nlohmann::json& entry);

// An integer that fits 64 bits, or a float with no fraction of magnitude at most 2^53.
std::optional<std::int64_t> json_integer(const nlohmann::json* value);

// An Android package app: kind absent or exactly "apk".
bool is_apk_app(const VantleApp& app);
std::optional<std::string> app_package_key(const VantleApp& app);
// Package keys compared trimmed and lower-cased.
bool app_has_package(const VantleApp& app, std::string_view package_name);

// "v1/apps/{id}" or "v1/apps/{id}/{action}" with the id percent-encoded as one segment;
// none when the id is blank.
std::optional<std::string> encode_path_segment(std::string_view app_id,
                                               std::optional<std::string_view> action);

UploadAnswer parse_upload_answer(std::string_view body);

// The file name as it goes into a multipart header: '"', CR and LF escaped as %22, %0D, %0A.
std::string multipart_file_name(std::string_view file_name);

}  // namespace quorvel::vantle
