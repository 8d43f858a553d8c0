#include "log.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace quorvel::app {
namespace {

using platform::text::ascii_lower;
using platform::text::decode_utf8;
using platform::text::first_chars;
using platform::text::is_hex_digit;
using platform::text::trim_space;
using platform::text::utf8_lossy;
using platform::text::Utf8Char;

// ---- Patterns -----------------------------------------------------------------------------

class Pattern {
 public:
  explicit Pattern(const char* source) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr);
    if (code_) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);  // slower without JIT, same result
  }
  ~Pattern() { pcre2_code_free(code_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Every match replaced; $1 and ${1} in `replacement` stand for the first group. The subject
  // must be valid UTF-8. Should a pattern fail, the whole text is withheld rather than logged
  // unredacted.
  std::string replace_all(const std::string& subject, std::string_view replacement) const {
    if (!code_) return "<redacted>";
    std::string out(subject.size() + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE size = out.size();
      int rc = pcre2_substitute(
          code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
          PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK, nullptr,
          nullptr, reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
          reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
      if (rc >= 0) {
        out.resize(size);
        return out;
      }
      if (rc != PCRE2_ERROR_NOMEMORY) break;
      out.resize(size);
    }
    return "<redacted>";
  }

  // Calls `each(match_begin, match_end)` for each match, left to right, not overlapping.
  template <typename F>
  bool for_each_match(const std::string& subject, F each) const {
    if (!code_) return false;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (!data) return false;
    PCRE2_SIZE start = 0;
    bool ok = true;
    while (start <= subject.size()) {
      int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                           start, PCRE2_NO_UTF_CHECK, data, nullptr);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) {
        ok = false;
        break;
      }
      PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
      each(ovector[0], ovector[1]);
      if (ovector[1] == ovector[0]) {
        // Never happens with these patterns; step one character to be safe.
        std::size_t len = 1;
        if (ovector[1] < subject.size()) len = decode_utf8(subject, ovector[1]).size;
        start = ovector[1] + len;
      } else {
        start = ovector[1];
      }
    }
    pcre2_match_data_free(data);
    return ok;
  }

 private:
  pcre2_code* code_ = nullptr;
};

struct Patterns {
  Pattern header{
      R"re((?i)\b(proxy-authorization|authorization|set-cookie|cookie|x-amz-security-token)\b\s*[:=]\s*[^\r\n]*)re"};
  Pattern bearer{R"re((?i)\bbearer\s+[A-Za-z0-9._~+/=-]+)re"};
  Pattern json_secret{
      R"re((?i)"(token|accessToken|access_token|refreshToken|refresh_token|deviceCode|device_code|userCode|user_code|pairingCode|pairing_code|password|secret)"\s*:\s*"[^"]*")re"};
  Pattern address{R"re((?i)\b(?:https?|wss?)://[^\s"'<>)\]]+)re"};
  // A first run that is not followed by the rest cannot be followed by it from any later start
  // inside it either: (*SKIP) resumes after the run, so the pattern stays linear.
  Pattern dotted{R"re(\b[A-Za-z0-9_-]{16,}+(*SKIP)\.[A-Za-z0-9_-]{16,}+\.[A-Za-z0-9_-]{16,}\b)re"};
  Pattern user_code{R"re(\b[A-Z0-9]{4}-[A-Z0-9]{4}\b)re"};
  Pattern six_digits{
      R"re((?i)\b(pair(?:ing)?(?:\s+\w+){0,2}\s+code\s*[:=]?\s*|code\s*[:=]\s*)\d{6}\b)re"};
  Pattern update_check{R"re((?i)\b(update-check\s+)[0-9a-f]{32}\b)re"};
};

// Compiled once, at the first line, whichever thread gets there first.
const Patterns& redaction_patterns() {
  static const Patterns patterns;
  return patterns;
}

// ---- Addresses ----------------------------------------------------------------------------

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-decodes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Makes an address that a browser would accept parseable by a strict parser: bytes that a URI
// may not hold are percent-encoded, and so is a "%" that starts no escape.
std::string encode_loose(std::string_view s) {
  static constexpr std::string_view kAllowed =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
  std::string out;
  bool seen_hash = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool escape_start =
        c == '%' && i + 2 < s.size() && is_hex_digit(s[i + 1]) && is_hex_digit(s[i + 2]);
    bool keep =
        escape_start || (kAllowed.find(c) != std::string_view::npos && !(c == '#' && seen_hash));
    if (c == '#') seen_hash = true;
    if (keep) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string rebuild_address(std::string_view text) {
  constexpr std::string_view kUnreadable = "<unreadable-address>";
  std::string loose = encode_loose(text);
  auto parsed = boost::urls::parse_uri(loose);
  if (!parsed || !parsed->has_authority()) return std::string(kUnreadable);
  const boost::urls::url_view& url = *parsed;
  std::string scheme = ascii_lower(url.scheme());
  std::string out = scheme + "://" + ascii_lower(url.encoded_host());
  if (url.has_port() && !url.port().empty()) {
    if (url.port().size() > 5 || std::stoul(std::string(url.port())) > 65535)
      return std::string(kUnreadable);
    unsigned port = url.port_number();
    unsigned default_port = (scheme == "https" || scheme == "wss") ? 443 : 80;
    if (port != default_port) out += fmt::format(":{}", port);
  }
  out += url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) {
    std::string pairs = redact_query(url.encoded_query());
    if (!pairs.empty()) out += "?" + pairs;
  }
  return out;
}

std::string redact_addresses(const std::string& text) {
  std::string out;
  std::size_t copied = 0;
  bool ok =
      redaction_patterns().address.for_each_match(text, [&](std::size_t begin, std::size_t end) {
        out.append(text, copied, begin - copied);
        out += rebuild_address(std::string_view(text).substr(begin, end - begin));
        copied = end;
      });
  if (!ok) return "<redacted>";
  out.append(text, copied);
  return out;
}

// ---- Cleaning -----------------------------------------------------------------------------

// The text is valid UTF-8 here (see clean_log_message). With `keep_line_breaks`, CR and LF
// stay: the header rule ends at the end of a line.
std::string blank_controls(std::string_view s, bool keep_line_breaks = false) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8(s, i);
    if (keep_line_breaks && (c.cp == '\r' || c.cp == '\n')) {
      out += static_cast<char>(c.cp);
    } else if (c.cp < 0x20 || (c.cp >= 0x7F && c.cp <= 0x9F)) {
      out += ' ';
    } else {
      out.append(s.substr(i, c.size));
    }
    i += c.size;
  }
  return out;
}

std::string cut(std::string_view s) {
  std::string_view kept = first_chars(s, kLogMaxChars);
  std::size_t more = 0;
  for (std::size_t i = kept.size(); i < s.size(); ++more) i += decode_utf8(s, i).size;
  if (more == 0) return std::string(s);
  return fmt::format("{}…(+{} more)", kept, more);
}

std::atomic<std::shared_ptr<Log>> g_app_log;

}  // namespace

std::string redact_query(std::string_view query) {
  static constexpr std::array<std::string_view, 5> kAllowed = {"limit", "sort", "channel", "active",
                                                               "vantle"};
  std::string out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    std::string_view piece =
        query.substr(start, end == std::string_view::npos ? query.npos : end - start);
    start = end == std::string_view::npos ? query.size() + 1 : end + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    // Decoded text is written after the secret patterns have run on the message: it is blanked
    // here as the line will be, and the caller runs the patterns over it again. An address inside
    // it would keep its own query, so a key or value that holds one is withheld.
    auto decode = [](std::string_view part) {
      std::string text = blank_controls(utf8_lossy(percent_decode(part, true)));
      bool holds_address = false;
      const bool read = redaction_patterns().address.for_each_match(
          text, [&](std::size_t, std::size_t) { holds_address = true; });
      return holds_address || !read ? std::string("<redacted>") : text;
    };
    std::string key = decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
    bool allowed = false;
    for (std::string_view k : kAllowed) allowed = allowed || ascii_lower(key) == k;
    if (!out.empty()) out += '&';
    out += allowed ? fmt::format("{}={}", key, value) : fmt::format("{}=<redacted>", key);
  }
  return out;
}

std::string clean_log_message(std::string_view message) {
  const Patterns& p = redaction_patterns();
  auto redact_secrets = [&p](std::string text) {
    text = p.header.replace_all(text, "$1: <redacted>");
    text = p.bearer.replace_all(text, "Bearer <redacted>");
    return p.json_secret.replace_all(text, R"("$1":"<redacted>")");
  };
  // Addresses are found in the text as it came: a control blanked first would end an address
  // before its query, and the query would then be written in clear. The rebuilt addresses hold
  // no controls.
  std::string text = redact_addresses(redact_secrets(utf8_lossy(message)));
  // Controls are blanks in the written line, so the secret patterns see them as blanks too, and
  // what the decoding of a query made passes them as well.
  text = redact_secrets(blank_controls(text, true));
  text = p.dotted.replace_all(text, "<redacted>");
  text = p.user_code.replace_all(text, "<redacted>");
  text = p.six_digits.replace_all(text, "${1}<redacted>");
  text = p.update_check.replace_all(text, "${1}<redacted>");
  return cut(trim_space(blank_controls(text)));
}

std::string log_timestamp() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[32];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03}", std::string_view(buffer, n), millis);
}

Log::Log(std::filesystem::path dir) : dir_(std::move(dir)) {}

Log::~Log() {
  if (file_) std::fclose(file_);
}

std::FILE* Log::open_file() noexcept {
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  // fopen creates the file 0666 before the process's mask.
  return std::fopen((dir_ / kLogFileName).c_str(), "a");
}

void Log::write(std::string_view tag, std::string_view message) noexcept {
  try {
    std::string line = fmt::format("{} {}: {}\n", log_timestamp(), tag, clean_log_message(message));
    std::lock_guard lock(mutex_);
    if (!file_ && !(file_ = open_file())) return;
    struct stat info {};
    // A log removed while open would swallow every later line: start a new file instead.
    if (::fstat(fileno(file_), &info) == 0 && info.st_nlink == 0) {
      std::fclose(file_);
      if (!(file_ = open_file())) return;
      if (::fstat(fileno(file_), &info) != 0) info = {};
    }
    if (static_cast<std::uint64_t>(info.st_size) > kLogRotateAbove) {
      std::fclose(file_);
      file_ = nullptr;
      std::error_code ec;
      std::filesystem::rename(dir_ / kLogFileName, dir_ / kLogOldFileName, ec);
      if (!(file_ = open_file())) return;
    }
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  } catch (...) {
    // The line is lost; the caller carries on.
  }
}

void write_log_line(Log& log, std::string_view tag, std::string_view message) noexcept {
  log.write(tag, message);
}

void register_app_log(std::shared_ptr<Log> log) noexcept {
  g_app_log.store(std::move(log));
}

std::shared_ptr<Log> registered_app_log() noexcept {
  return g_app_log.load();
}

void app_log(std::string_view tag, std::string_view message) noexcept {
  if (auto log = g_app_log.load()) log->write(tag, message);
}

}  // namespace quorvel::app
