// The program's log: "quorvel.log" in the log folder, one redacted line per call, moved to
// "quorvel.1.log" once it has grown past 1,048,575 bytes. Any thread may log; a failure to log
// never reaches the caller.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorvel::app {

inline constexpr std::uint64_t kLogRotateAbove = 0xFFFFF;  // 1,048,575 bytes
inline constexpr std::size_t kLogMaxChars = 2000;          // Unicode scalar values
inline constexpr std::string_view kLogFileName = "quorvel.log";
inline constexpr std::string_view kLogOldFileName = "quorvel.1.log";

// The managed state `Log`: the log folder and the open file behind one lock.
class Log {
 public:
  explicit Log(std::filesystem::path dir);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  const std::filesystem::path& dir() const { return dir_; }

  // write_log_line: formats, redacts, cleans and writes one line. Never throws.
  void write(std::string_view tag, std::string_view message) noexcept;

 private:
  std::FILE* open_file() noexcept;  // called with mutex_ held

  std::filesystem::path dir_;
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

// The same as log.write(tag, message).
void write_log_line(Log& log, std::string_view tag, std::string_view message) noexcept;

// The process's registered Log, if any. The setup hook registers it (after writing the first
// line) together with the managed state; app_log writes through it.
void register_app_log(std::shared_ptr<Log> log) noexcept;
std::shared_ptr<Log> registered_app_log() noexcept;

// The log call of every subsystem: one line through the registered Log, nothing when none is
// registered. Any thread; never throws.
void app_log(std::string_view tag, std::string_view message) noexcept;

// The message as it is written: invalid UTF-8 replaced, the eight redactions, control
// characters to blanks, trimmed, cut to 2000 characters with "…(+N more)".
std::string clean_log_message(std::string_view message);

// One query string ("a=1&b=2") rebuilt with the values of keys outside the allow-list
// (limit, sort, channel, active, vantle; compared in lower case) as "<redacted>", decoded.
std::string redact_query(std::string_view query);

// The local time as "%Y-%m-%d %H:%M:%S.mmm".
std::string log_timestamp();

}  // namespace quorvel::app
