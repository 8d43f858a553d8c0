// Pieces the benchmarks share: a file of pseudo-random bytes with its SHA-256, child processes
// with their stdout on a pipe and their resource use, and this process's peak RSS.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "crypto/sha256.hpp"

extern char** environ;

namespace quorvel::bench {

// xoshiro256**: fast, and plenty random for bytes that must not compress or be sparse.
struct Xoshiro {
  std::array<std::uint64_t, 4> s{0x9E3779B97F4A7C15ull, 0xBF58476D1CE4E5B9ull,
                                 0x94D049BB133111EBull, 0x2545F4914F6CDD1Dull};
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t next() {
    std::uint64_t r = rotl(s[1] * 5, 7) * 9;
    std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return r;
  }
};

// Writes `mib` MiB of pseudo-random bytes and answers their SHA-256.
inline std::optional<std::string> write_random_file(const std::filesystem::path& path,
                                                    std::uint64_t mib) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  platform::crypto::Sha256 digest;
  Xoshiro rng;
  std::vector<std::uint64_t> block(1024 * 1024 / 8);
  bool ok = true;
  for (std::uint64_t i = 0; i < mib && ok; ++i) {
    for (auto& w : block) w = rng.next();
    const char* p = reinterpret_cast<const char*>(block.data());
    std::size_t left = block.size() * 8;
    digest.update({p, left});
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n <= 0) {
        ok = false;
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) return std::nullopt;
  return digest.finish_hex();
}

// A child process with its stdout on a pipe.
struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;

  static std::optional<Child> spawn(const std::vector<std::string>& argv, bool search_path) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = search_path ? posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ)
                         : posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      return std::nullopt;
    }
    return Child{pid, ::fdopen(fds[0], "r")};
  }

  std::optional<std::string> line() {
    char buf[512];
    if (std::fgets(buf, sizeof buf, out) == nullptr) return std::nullopt;
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  // The exit code (128 + signal when killed); the child's resource use when asked for.
  int wait(struct rusage* usage = nullptr) {
    int status = 0;
    struct rusage ignored {};
    ::wait4(pid, &status, 0, usage ? usage : &ignored);
    if (out) std::fclose(out);
    out = nullptr;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

inline long vm_hwm_kib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

inline double cpu_seconds(const struct rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace quorvel::bench
