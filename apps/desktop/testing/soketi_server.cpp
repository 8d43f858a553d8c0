/*
 * Runs a real soketi server as a child process and talks to it in lines of text: commands go out
 * over a socket that is the child's standard input, and replies come back through a pipe from its
 * standard output. start() spawns the launcher and waits for the line that names its port;
 * trigger() sends a command and waits for the outcome. stop() or the destructor ends the child, by
 * force if it lingers. The remaining functions compute Pusher channel signatures and serve them
 * from a fake cloud route, so that clients can join channels.
 */
#include "soketi_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <nlohmann/json.hpp>

#include "text/ascii.hpp"

extern char** environ;

namespace quorvel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const fs::path kLauncher = QUORVEL_SOKETI_LAUNCHER;
const fs::path kModules = fs::path(QUORVEL_SOURCE_DIR) / "node_modules";

std::optional<fs::path> find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current directory; it is skipped.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Reaps the child within `limit`; false when it is still running.
bool reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    // An error other than EINTR, such as no such child, also counts as gone, since there is
    // nothing left to wait for. The check comes before the deadline, so even a zero limit looks
    // once.
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

// Gives the first missing piece as a readable reason, or nullopt when node and the three packages
// are found. It checks only for their presence and starts nothing.
std::optional<std::string> SoketiServer::unavailable() {
  if (!find_on_path("node")) return "node is not on PATH";
  for (const char* package : {"@soketi/soketi", "pusher", "uWebSockets.js"}) {
    if (!fs::exists(kModules / package / "package.json"))
      return fmt::format("the npm package {} is not installed in {} (run scripts/setup-npm)",
                         package, kModules.string());
  }
  return std::nullopt;
}

SoketiServer::SoketiServer(SoketiApp app) : app_(std::move(app)) {}

SoketiServer::~SoketiServer() {
  if (pid_ > 0) {
    // The launcher exits when its standard input closes.
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    if (!reap(pid_, 5s)) {
      ::kill(pid_, SIGKILL);
      reap(pid_, 5s);
    }
    pid_ = -1;
  }
  // Reached with the socket still open after stop(), which ends the child but leaves both
  // descriptors to the destructor.
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

bool SoketiServer::start(std::chrono::milliseconds limit) {
  if (pid_ > 0 || dir_.empty()) return false;
  // Standard input is a socket so that a write to a server that has gone away fails with an
  // error (MSG_NOSIGNAL) instead of raising SIGPIPE in the test.
  int in_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) return false;
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pair[0]);
    ::close(in_pair[1]);
    return false;
  }
  const fs::path log_path = dir_ / "soketi.log";
  const int err = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The descriptors made above are close-on-exec, but their dup2 copies are not, so the child
  // keeps them as its standard streams. If the log could not be opened, it inherits the test's
  // standard error.
  posix_spawn_file_actions_adddup2(&actions, in_pair[1], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  // Asio opens its sockets without close-on-exec: the server must not hold the fake cloud's
  // listener or any other socket of the test open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  const std::vector<std::string> argv{"node",  kLauncher.string(), "serve",    "--app-id", app_.id,
                                      "--key", app_.key,           "--secret", app_.secret};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The process manager that soketi loads keeps its files under PM2_HOME: a folder of this run,
  // not the user's home.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // An inherited value is dropped so that the one added below is the only entry of that name.
    if (std::string_view(*e).starts_with("PM2_HOME=")) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back("PM2_HOME=" + (dir_ / "pm2").string());
  // Pointers are taken only once env_text is complete, because growing the vector can move the
  // strings they point into.
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  const int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, args.data(), env.data());
  // The child has its own copies of its ends by now. The test must close its own, or reading out_
  // would never reach end of file after the server exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pair[1]);
  ::close(out_pipe[1]);
  if (err >= 0) ::close(err);
  in_ = in_pair[0];
  out_ = out_pipe[0];
  if (rc != 0) {
    // A failed spawn leaves the pid unspecified, and a stray value here would later be waited for
    // and killed.
    pid_ = -1;
    return false;
  }

  const auto deadline = Clock::now() + limit;
  constexpr std::string_view kReady = "soketi listening on ";
  while (auto line = read_line(deadline)) {
    // Other output before the ready line is skipped. For "soketi listening on 40123" the
    // 20-character prefix is passed over and atoi() yields 40123; text that is no number yields 0
    // and fails the range check. On failure from here on pid_ stays set, so stop() or the
    // destructor still ends the child.
    if (!line->starts_with(kReady)) continue;
    const int port = std::atoi(line->c_str() + kReady.size());
    if (port <= 0 || port > 65535) return false;
    port_ = static_cast<std::uint16_t>(port);
    return true;
  }
  return false;
}

std::string SoketiServer::ws_url() const {
  return fmt::format("ws://127.0.0.1:{}", port_);
}

bool SoketiServer::send_line(std::string_view line) {
  if (in_ < 0) return false;
  std::string text(line);
  text.push_back('\n');
  std::string_view rest = text;
  while (!rest.empty()) {
    // May accept only part of the line, so the rest is sent in further rounds.
    const ssize_t n = ::send(in_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> SoketiServer::read_line(Clock::time_point deadline) {
  for (;;) {
    // Bytes beyond the first line break wait in pending_ for the next call: after reading "a" and
    // "bc" with a break between them, this call returns "a" and keeps "bc". A line already
    // buffered is returned even when the deadline has passed.
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error; an unfinished last line stays in pending_ and is not returned.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

bool SoketiServer::trigger(std::string_view channel, std::string_view event, int count,
                           std::chrono::milliseconds limit) {
  if (!send_line(fmt::format("trigger {} {} {}", channel, event, count))) return false;
  const auto deadline = Clock::now() + limit;
  // Lines that are neither outcome are discarded while waiting. A server that exits ends the loop
  // early, as read_line() then returns nothing.
  while (auto line = read_line(deadline)) {
    if (line->starts_with("triggered ")) return true;
    if (line->starts_with("trigger failed")) return false;
  }
  return false;
}

void SoketiServer::stop() {
  if (pid_ <= 0) return;
  // The result can be ignored: if the command does not get through, the child is killed once the
  // wait runs out.
  send_line("stop");
  if (!reap(pid_, 5s)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, 5s);
  }
  pid_ = -1;
}

std::string SoketiServer::log() const {
  std::ifstream in(dir_ / "soketi.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string pusher_channel_signature(std::string_view secret, std::string_view socket_id,
                                     std::string_view channel) {
  // Pusher's scheme signs the socket id and channel joined by a colon, such as "12.34:private-a".
  // The 32-byte SHA-256 digest becomes 64 lower-case hex digits.
  const std::string message = fmt::format("{}:{}", socket_id, channel);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
            &length))
    return {};
  return platform::text::hex_lower(digest, length);
}

testing::CloudHandler pusher_auth_route(testing::FakeCloud& cloud, std::string key,
                                        std::string signing_secret) {
  // The handler keeps a reference to cloud, which must therefore outlive it; the key and secret
  // are moved into the handler.
  return [&cloud, key = std::move(key),
          secret = std::move(signing_secret)](const testing::CloudRequestRecord& request) {
    constexpr std::string_view kBearer = "Bearer ";
    const std::string_view authorization = request.authorization;
    if (!authorization.starts_with(kBearer) ||
        !cloud.access_token_live(std::string(authorization.substr(kBearer.size()))))
      return testing::cloud_error(401, "unauthorized", "Sign in again.");
    // With exceptions switched off, malformed JSON gives a discarded value, which is not an object
    // and so ends in the 400 below.
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("socketId") || !body["socketId"].is_string() ||
        !body.contains("channelNames") || !body["channelNames"].is_array())
      return testing::cloud_error(400, "bad_request", "That request was not understood.");
    const std::string socket_id = body["socketId"].get<std::string>();
    // Starts as an object, so an empty channel list answers with {} rather than null. Entries that
    // are not strings are passed over; with key "k", the channel "private-a" maps to "k:" followed
    // by its 64 hex digits.
    nlohmann::json auth = nlohmann::json::object();
    for (const auto& channel : body["channelNames"]) {
      if (!channel.is_string()) continue;
      const std::string name = channel.get<std::string>();
      auth[name] = key + ":" + pusher_channel_signature(secret, socket_id, name);
    }
    return ScriptedAnswer::json(200, nlohmann::json{{"auth", auth}}.dump());
  };
}

}  // namespace quorvel::testing
