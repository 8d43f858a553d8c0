#include "vantle/pairing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <fmt/format.h>
#include <cerrno>

#include "platform/json/json_text.hpp"
#include "platform/runtime/runtime.hpp"
#include "text.hpp"
#include "vantle/address.hpp"
#include "vantle/apps.hpp"
#include "vantle/resolve.hpp"

namespace quorvel::vantle {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxClientIdFile = 4096;

std::unexpected<std::error_code> last_error() {
  return std::unexpected(std::error_code(errno, std::generic_category()));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<std::string> read_client_id_in(const fs::path& folder) {
  auto bytes = read_regular_file(folder / kClientIdFile, kMaxClientIdFile);
  if (!bytes) return std::nullopt;
  const auto trimmed = core::trim_space(*bytes);
  if (!is_written_uuid(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::string new_client_id() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

PairError plain_error(std::string message, PairError::Kind kind) {
  return PairError{std::move(message), std::nullopt, false, kind};
}

constexpr std::string_view kTimeoutSentence = "Nobody approved the request in time.";

}  // namespace

std::expected<void, std::error_code> ensure_private_dir(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  fs::path built;
  for (const auto& part : folder) {
    built /= part;
    if (built == built.root_path() || fs::is_directory(built, ec)) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
  }
  return {};
}

std::expected<void, std::error_code> write_private_file(const fs::path& path,
                                                        std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  std::expected<void, std::error_code> result;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = last_error();
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (result) {
    while (::fsync(fd) != 0) {
      if (errno == EINTR) continue;
      result = last_error();
      break;
    }
  }
  if (::close(fd) != 0 && result) result = last_error();
  return result;
}

std::expected<void, std::error_code> replace_private_file(const fs::path& path,
                                                          std::string_view bytes) {
  // A name of its own: two writers at once (two first pairings) must not share one file.
  fs::path tmp = path;
  tmp += "." + new_client_id() + ".tmp";
  auto written = write_private_file(tmp, bytes);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = last_error();
  if (!written) ::unlink(tmp.c_str());
  return written;
}

bool is_written_uuid(std::string_view text) {
  if (starts_with_ascii_nocase(text, "urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.size() == 32) {
    for (char c : text)
      if (!is_hex(c)) return false;
    return true;
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

std::string read_or_make_client_id(const fs::path& data_folder,
                                   const std::optional<fs::path>& legacy_folder) {
  if (auto id = read_client_id_in(data_folder)) return *id;
  std::optional<std::string> id;
  if (legacy_folder) id = read_client_id_in(*legacy_folder);
  if (!id) id = new_client_id();
  // A failure only means a new id next time.
  if (ensure_private_dir(data_folder)) (void)replace_private_file(data_folder / kClientIdFile, *id);
  return *id;
}

std::optional<fs::path> legacy_client_id_folder(const VantleContext& ctx) {
  if (!ctx.companion_folder) return std::nullopt;
  return ctx.companion_folder->parent_path() / "quorvel";
}

boost::asio::awaitable<std::string> pairing_client_id(ContextPtr ctx) {
  fs::path data = ctx->data_folder;
  auto legacy = legacy_client_id_folder(*ctx);
  auto work = [data = std::move(data), legacy = std::move(legacy)] {
    return read_or_make_client_id(data, legacy);
  };
  co_return co_await platform::blocking(std::move(work));
}

boost::asio::awaitable<std::expected<CheckedVantle, core::CoreError>> check_vantle_info(
    ContextPtr ctx, std::string address_text) {
  auto address = check_vantle_address(ctx->allow_loopback, address_text);
  if (!address) co_return std::unexpected(std::move(address.error()));
  auto hit =
      co_await probe_vantle_info(ctx->client, *address, ctx->probe_timeout, Transport::typed);
  if (!hit) co_return std::unexpected(probe_error(hit.error(), *address));
  auto fingerprint = identity_fingerprint(hit->info);
  if (!fingerprint) {
    co_return std::unexpected(core::coded_error(
        "error",
        "That Vantle reports neither a name nor a model, so this computer cannot remember it."));
  }
  auto api = vantle_api_at(*ctx, *address);
  co_return CheckedVantle{std::move(*hit), std::move(*fingerprint), std::move(api)};
}

PairError pair_error_from_vantle(const VantleError& error) {
  using K = VantleError::Kind;
  switch (error.kind) {
    case K::Unreachable:
      return plain_error(fmt::format("The Vantle could not be reached ({}).", error.text),
                         PairError::Kind::vantle_unreachable);
    case K::Timeout:
      return plain_error(std::string(kTimeoutSentence), PairError::Kind::pair_timeout);
    case K::Refused: {
      PairError out;
      out.refusal = error;
      if (error.status == 408) {
        out.message = kTimeoutSentence;
        out.kind = PairError::Kind::pair_timeout;
      } else {
        out.message = error.message
                          ? fmt::format("The Vantle refused to pair (HTTP {}): {}", error.status,
                                        *error.message)
                          : fmt::format("The Vantle refused to pair (HTTP {}).", error.status);
        out.kind = PairError::Kind::pair_refused;
      }
      return out;
    }
    case K::Invalid:
      return PairError{error.text, std::nullopt, true, PairError::Kind::error};
    case K::Broken:
    case K::FileRead:
      break;
  }
  return plain_error(fmt_vantle_api_error(error), PairError::Kind::error);
}

std::string pairing_error_code(const PairError& error) {
  if (error.invalid) return "invalid_args";
  if (error.refusal && error.refusal->status == 409 && error.refusal->code == "not_pairing")
    return "not_pairing";
  switch (error.kind) {
    case PairError::Kind::pair_refused:
      return "pair_refused";
    case PairError::Kind::pair_timeout:
      return "pair_timeout";
    case PairError::Kind::vantle_unreachable:
      return "vantle_unreachable";
    case PairError::Kind::error:
      break;
  }
  return "error";
}

core::CoreError pairing_error(const PairError& error) {
  core::CoreError out;
  out.code = pairing_error_code(error);
  if (out.code == "pair_timeout") {
    out.message = "Nobody approved the request in time. The prompt on the Vantle can be dismissed.";
  } else if (out.code == "not_pairing") {
    out.message = "The pairing window is not open on the Vantle.";
  } else {
    out.message = error.message;
  }
  if (error.refusal) {
    out.vantleMessage = error.refusal->message;
    out.httpStatus = error.refusal->status;
  }
  return out;
}

boost::asio::awaitable<std::expected<PairReply, PairError>> read_pair_reply(VantleRequest request,
                                                                            Duration timeout) {
  auto body = co_await send_vantle_request(std::move(request), timeout);
  if (!body) co_return std::unexpected(pair_error_from_vantle(body.error()));
  const auto object = platform::json::parse_json_object(*body);
  std::optional<std::string> token;
  if (object) token = platform::json::json_string_field(*object, "token");
  if (!token || core::trim_space(*token).empty()) {
    co_return std::unexpected(plain_error(
        "The Vantle approved the pairing without returning a token.", PairError::Kind::error));
  }
  const auto id_member = object->find("id");
  const auto id = json_integer(id_member == object->end() ? nullptr : &*id_member);
  co_return PairReply{std::move(*token), id.value_or(0)};
}

namespace {

VantleRequest pairing_request(const VantleApi& api, std::string_view path,
                              const nlohmann::ordered_json& body) {
  auto request = new_vantle_request("POST", api, path);
  request.http.headers.set("Content-Type", "application/json");
  request.http.set_body(platform::json::dump_json(body));
  return request;
}

bool is_six_digits(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

boost::asio::awaitable<std::expected<PairReply, PairError>> pair_with_code(VantleApi api,
                                                                           std::string client_id,
                                                                           std::string code) {
  if (!is_six_digits(code))
    co_return std::unexpected(
        pair_error_from_vantle(VantleError::invalid("Enter the six-digit pairing code.")));
  if (core::trim_space(client_id).empty())
    co_return std::unexpected(
        pair_error_from_vantle(VantleError::invalid("The pairing client id is missing.")));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["clientId"] = client_id;
  body["code"] = code;
  body["label"] = kPairingClientName;
  auto request = pairing_request(api, "v1/pair", body);
  co_return co_await read_pair_reply(std::move(request), api.request_timeout);
}

boost::asio::awaitable<std::expected<PairReply, PairError>> request_pairing(VantleApi api,
                                                                            std::string client_id) {
  if (core::trim_space(client_id).empty())
    co_return std::unexpected(
        pair_error_from_vantle(VantleError::invalid("The pairing client id is missing.")));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["clientId"] = client_id;
  body["clientName"] = kPairingClientName;
  auto request = pairing_request(api, "v1/pair/request", body);
  co_return co_await read_pair_reply(std::move(request), api.approval_timeout);
}

boost::asio::awaitable<std::expected<RememberedVantle, core::CoreError>> remember_vantle(
    cloud::CoreLinkPtr core, std::string fingerprint, ProbeHit hit) {
  KnownChange refresh = [hit](KnownVantle& entry) { refresh_known_vantle(entry, hit); };
  auto recorded =
      co_await update_known_vantle(core->vantle->known, fingerprint, std::move(refresh));
  if (!recorded) co_return std::unexpected(known_list_write_error(recorded.error()));

  std::optional<core::CoreError> sync_error;
  auto synced = co_await cloud::read_vantle_apps(core, fingerprint);
  if (!synced) sync_error = std::move(synced.error());

  auto entry = co_await find_known_vantle_by_fingerprint(core->vantle->known, fingerprint);
  if (!entry) {
    co_return std::unexpected(
        core::coded_error("vantle_unknown", "This computer does not know that Vantle."));
  }
  co_return RememberedVantle{known_vantle_view(std::move(*entry), true, true),
                             std::move(sync_error)};
}

}  // namespace quorvel::vantle
