// g++ 12 reports coroutine frames as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>
#include <random>
#include <system_error>

#include "platform/runtime/runtime.hpp"
#include "vantle/apps.hpp"

namespace quorvel::vantle {
namespace net = platform::net;
namespace {

// A descriptor with the size measured on it. Ownership is shared, because the request body keeps
// the descriptor alongside whoever passed it in.
struct OpenedFile {
  std::shared_ptr<const net::OwnedFd> fd;
  std::uint64_t size = 0;
};

std::string system_text(int error) {
  return std::system_category().message(error);
}

std::expected<OpenedFile, VantleError> examine_regular_file(
    std::shared_ptr<const net::OwnedFd> owned) {
  struct stat st {};
  if (::fstat(owned->get(), &st) != 0)
    return std::unexpected(VantleError::file_read(system_text(errno)));
  // Directories, FIFOs and devices are refused: their st_size does not tell how many bytes a read
  // would give, and the upload relies on that size.
  if (!S_ISREG(st.st_mode)) return std::unexpected(VantleError::file_read("not a file"));
  return OpenedFile{std::move(owned), static_cast<std::uint64_t>(st.st_size)};
}

// Opens the file once and examines that very descriptor, so what is checked is what is sent.
// O_NONBLOCK keeps a FIFO from waiting for a writer; it changes nothing for a regular file.
std::expected<OpenedFile, VantleError> open_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(VantleError::file_read(system_text(errno)));
  // Ownership is handed over before any check can fail, so no later return has a bare descriptor
  // to close.
  return examine_regular_file(net::OwnedFd::adopt(fd));
}

// Sixteen random bytes become 32 hex digits. With the 19-character prefix that makes 51, under the
// 70 that multipart allows.
std::string new_boundary() {
  std::array<unsigned char, 16> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    // Never expected; a boundary only has to be unlikely to appear in the file.
    std::random_device device;
    for (auto& b : random) b = static_cast<unsigned char>(device());
  }
  std::string boundary = "----QuorvelBoundary";
  // Two digits per byte, zero-padded (7 gives "07"), keep the length fixed.
  for (unsigned char b : random) boundary += fmt::format("{:02x}", b);
  return boundary;
}

}  // namespace

// The parameters are taken by value because the coroutine may resume after the caller's own
// arguments are gone.
boost::asio::awaitable<std::expected<VantleAppList, VantleError>> list_vantle_apps(
    VantleApi api, std::string token) {
  auto request = with_vantle_token(new_vantle_request("GET", api, "v1/apps"), token);
  auto answer =
      co_await send_vantle_request_answer(std::move(request), api.request_timeout, kMaxAppListBody);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Parsing does not fail: an unreadable 2xx body gives a list with readable false, and this call
  // still succeeds. The parser sees just the body, so the status is filled in afterwards.
  auto list = parse_app_list(answer->body);
  list.status = answer->status;
  co_return list;
}

boost::asio::awaitable<std::expected<std::string, VantleError>> vantle_app_action(
    std::string method, VantleApi api, std::string token, std::string app_id,
    std::optional<std::string> action) {
  // A blank id is turned away before a request is built, so nothing is sent for it.
  const auto path = encode_path_segment(app_id, action);
  if (!path) co_return std::unexpected(VantleError::invalid("The Vantle app id is missing."));
  // Must be read before method is moved into the request.
  const bool post = method == "POST";
  auto request = with_vantle_token(new_vantle_request(std::move(method), api, *path), token);
  // The POST carries no body, and its zero length is stated outright. Other methods get no such
  // header.
  if (post) request.http.headers.set("Content-Length", "0");
  co_return co_await send_vantle_request(std::move(request), api.request_timeout);
}

boost::asio::awaitable<std::expected<UploadAnswer, VantleError>> upload_artifact(
    VantleApi api, std::string token, std::filesystem::path file, std::string file_name) {
  // Captured by reference: the blocking call always runs to its end before this frame goes on,
  // and g++ 12 destroys by-value captures of a lambda written inside co_await twice.
  auto opened = co_await platform::blocking([&file] { return open_regular_file(file); });
  // An open failure ends the upload before any request exists.
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return co_await upload_open_artifact(std::move(api), std::move(token), std::move(opened->fd),
                                          std::move(file_name));
}

boost::asio::awaitable<std::expected<UploadAnswer, VantleError>> upload_open_artifact(
    VantleApi api, std::string token, std::shared_ptr<const net::OwnedFd> file,
    std::string file_name, std::function<void(std::uint64_t)> on_sent) {
  // The descriptor may come straight from another caller, so it is examined here even when
  // upload_artifact has just done so. The size found now is the one that is sent.
  auto opened = co_await platform::blocking([&file] { return examine_regular_file(file); });
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  // One value serves the header, the opening line and the closing line; if they differed, the
  // receiver could not find the part.
  const std::string boundary = new_boundary();
  auto request = with_vantle_token(new_vantle_request("POST", api, "v1/apps"), token);
  request.http.headers.set("Content-Type",
                           fmt::format("multipart/form-data; boundary={}", boundary));
  // The three body pieces must be appended in this order. The empty line at the end of this one
  // separates the part's headers from the file's bytes.
  request.http.append_body(
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
                  "Content-Type: application/zip\r\n\r\n",
                  boundary, multipart_file_name(file_name)));
  // Covers the file from its start for the measured size, without reading it into memory here.
  request.http.append_body(net::FileRegion{opened->fd, 0, opened->size, std::move(on_sent)});
  // The leading line break belongs to the delimiter, not to the file, and the last two dashes mark
  // the end of the whole body.
  request.http.append_body(fmt::format("\r\n--{}--\r\n", boundary));

  // The time-out spans the whole exchange, the sending of the file included.
  auto body = co_await send_vantle_request(std::move(request), api.upload_timeout);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // A 2xx answer counts as a finished upload even if its body is unreadable; the answer's fields
  // are then left at their defaults.
  co_return parse_upload_answer(*body);
}

}  // namespace quorvel::vantle
