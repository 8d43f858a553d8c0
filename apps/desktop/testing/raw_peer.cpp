/*
 * Plays scripted byte exchanges to TCP clients on loopback, recording what each one sends. One
 * thread accepts connections, appends a Conn for each and starts a further thread on which
 * run_conn() works through the script step by step. The stop flag, the connection list and the
 * recorded bytes are shared under one mutex, and a condition variable announces changes to the
 * waiting methods. Blocking waits for input are cut into short polls, so that stop() can set the
 * flag and then join the threads.
 */
#include "raw_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "text/ascii.hpp"

namespace quorvel::testing {

// Owned jointly by conns_ and the connection's thread, so the recorded bytes remain readable after
// the thread has ended. Once that thread runs, it alone uses fd.
struct RawPeer::Conn {
  int fd = -1;
  std::string received;   // guarded by the peer's mutex
  bool finished = false;  // guarded by the peer's mutex
};

namespace {

// Milliseconds a thread waits for input before it looks at stopping_ again, which bounds how late
// it notices stop().
constexpr int kPollMs = 20;

}  // namespace

RawPeer::RawPeer(Script script, bool ipv6)
    : RawPeer(ScriptFor([script = std::move(script)](std::size_t) { return script; }), ipv6) {}

RawPeer::RawPeer(ScriptFor scripts, bool ipv6) : scripts_(std::move(scripts)), ipv6_(ipv6) {
  listen_fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("raw peer: socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroed storage leaves the port at 0, so the kernel picks a free one; getsockname() then
  // overwrites the address with the real port.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    ::close(listen_fd_);
    // The destructor does not run when a constructor throws, so the socket has to be closed by
    // hand first.
    throw std::runtime_error("raw peer: cannot listen on loopback");
  }
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  // Started last, because accept_loop() uses the listening socket at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawPeer::~RawPeer() {
  stop();
}

std::string RawPeer::authority() const {
  return (ipv6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

std::string RawPeer::http_origin() const {
  return "http://" + authority();
}

std::size_t RawPeer::connection_count() const {
  std::lock_guard lock(mutex_);
  return conns_.size();
}

std::string RawPeer::received(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return index < conns_.size() ? conns_[index]->received : std::string();
}

bool RawPeer::finished(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return index < conns_.size() && conns_[index]->finished;
}

bool RawPeer::wait_for_connections(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return conns_.size() >= count; });
}

bool RawPeer::wait_finished(std::size_t index, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit,
                           [&] { return index < conns_.size() && conns_[index]->finished; });
}

// The acceptor is joined first, since it is what adds to threads_; after that the list is
// complete. The connection threads are joined without the mutex, which they need in order to
// finish. A second call finds nothing left to join or close.
void RawPeer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void RawPeer::accept_loop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::size_t index = 0;
    {
      // The index is taken and the entry added under one lock, so indexes follow the order of
      // acceptance.
      std::lock_guard lock(mutex_);
      index = conns_.size();
      conns_.push_back(conn);
    }
    changed_.notify_all();
    // Called without the mutex, so the function may query this peer, and its own connection is
    // already counted. It runs on the accepting thread, so a slow one holds up later connections.
    Script script = scripts_(index);
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, conn, script = std::move(script)] { run_conn(conn, script); });
  }
}

void RawPeer::run_conn(std::shared_ptr<Conn> conn, Script script) {
  auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  // Reads what is there within one poll interval: false when the client closed.
  auto read_some = [&]() -> bool {
    pollfd p{conn->fd, POLLIN, 0};
    // A quiet interval counts as still open; the calling loop then checks for a stop and tries
    // again.
    if (::poll(&p, 1, kPollMs) <= 0) return true;
    char buffer[16384];
    const ssize_t n = ::recv(conn->fd, buffer, sizeof buffer, 0);
    if (n <= 0) return n < 0 && (errno == EINTR || errno == EAGAIN);
    {
      std::lock_guard lock(mutex_);
      conn->received.append(buffer, static_cast<std::size_t>(n));
    }
    changed_.notify_all();
    return true;
  };
  auto received = [&] {
    std::lock_guard lock(mutex_);
    return conn->received;
  };
  // Offset just past the request head ending at or after `from`, with its body.
  auto request_end = [](const std::string& data, std::size_t from) -> std::size_t {
    // For "POST / HTTP/1.1", "Content-Length: 5" and the body "hello", the blank line is found at
    // 34, so the end is 34 + 4 + 5 = 43. Until 43 bytes are there the result is npos and the
    // caller reads on.
    const auto head_end = data.find("\r\n\r\n", from);
    if (head_end == std::string::npos) return std::string::npos;
    std::size_t body = 0;
    const std::string head = platform::text::ascii_lower(data.substr(from, head_end - from));
    // The leading line break keeps a longer name that merely ends in content-length from matching.
    // The pattern is 17 characters long, so the number is parsed from just after the colon.
    // Without the header the body counts as empty.
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      body = std::stoul(head.substr(at + 17));
    }
    const std::size_t end = head_end + 4 + body;
    return data.size() >= end ? end : std::string::npos;
  };

  if (script.empty() ||
      (script.back().kind != Step::Kind::close && script.back().kind != Step::Kind::reset &&
       script.back().kind != Step::Kind::hang)) {
    script.push_back(Step::close());
  }
  // Lets successive read steps match successive requests, even when several arrived in a single
  // recv().
  std::size_t consumed = 0;  // requests read so far end here
  bool open = true;
  for (const auto& step : script) {
    if (!open || stopping()) break;
    switch (step.kind) {
      case Step::Kind::write: {
        std::size_t sent = 0;
        while (sent < step.bytes.size()) {
          // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
          // a vanished client into an error instead of a SIGPIPE that would end the test.
          const ssize_t n =
              ::send(conn->fd, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) {
            open = false;
            break;
          }
          sent += static_cast<std::size_t>(n);
        }
        break;
      }
      case Step::Kind::delay: {
        const auto until = std::chrono::steady_clock::now() + step.duration;
        while (std::chrono::steady_clock::now() < until && !stopping()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        break;
      }
      case Step::Kind::read_until: {
        while (open && !stopping()) {
          // Searches before reading, as the marker may have arrived during an earlier step.
          auto data = received();
          if (auto at = data.find(step.bytes, consumed); at != std::string::npos) {
            consumed = at + step.bytes.size();
            break;
          }
          open = read_some();
        }
        break;
      }
      case Step::Kind::read_request: {
        while (open && !stopping()) {
          if (auto end = request_end(received(), consumed); end != std::string::npos) {
            consumed = end;
            break;
          }
          open = read_some();
        }
        break;
      }
      case Step::Kind::close: {
        ::shutdown(conn->fd, SHUT_WR);
        // Bounds the draining, so a client that never closes holds this thread for ten seconds at
        // most.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (open && !stopping() && std::chrono::steady_clock::now() < until) open = read_some();
        open = false;
        break;
      }
      case Step::Kind::reset: {
        // Only prepares the reset; it goes out with the close() after the loop.
        linger l{1, 0};
        ::setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        open = false;
        break;
      }
      case Step::Kind::hang: {
        while (open && !stopping()) open = read_some();
        break;
      }
    }
  }
  ::close(conn->fd);
  {
    // Set after the descriptor is closed, so whoever sees finished knows that the script is over
    // and nothing more will be recorded.
    std::lock_guard lock(mutex_);
    conn->finished = true;
  }
  changed_.notify_all();
}

}  // namespace quorvel::testing
