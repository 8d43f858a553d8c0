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

namespace quorvel::app {
namespace {

// ---- UTF-8 -----------------------------------------------------------------------------

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence at `i`, or 0 when none starts there.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

// Invalid sequences become U+FFFD, one per maximal ill-formed prefix, as a lossy decoder does.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (std::size_t n = utf8_sequence(s, i)) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    // Skip the lead byte and the continuation bytes that a valid sequence could have used.
    unsigned char b0 = static_cast<unsigned char>(s[i]);
    std::size_t want = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 ? 2 : 1;
    std::size_t j = i + 1;
    if (want > 1 && j < s.size()) {
      unsigned char b1 = static_cast<unsigned char>(s[j]);
      unsigned char lo = 0x80, hi = 0xBF;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
      if (b1 >= lo && b1 <= hi) {
        ++j;
        while (j < i + want && j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80)
          ++j;
      }
    }
    out.append(kReplacement);
    i = j;
  }
  return out;
}

// Decodes the code point of a well-formed sequence at `i`; sets `len`.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
  len = utf8_sequence(s, i);
  switch (len) {
    case 1:
      return b(i);
    case 2:
      return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3:
      return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    case 4:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
    default:
      len = 1;
      return 0xFFFD;
  }
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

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
        if (ovector[1] < subject.size()) decode_at(subject, ovector[1], len);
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

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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
    } else if (c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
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
    bool escape_start = c == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]);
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

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string rebuild_address(std::string_view text) {
  constexpr std::string_view kUnreadable = "<unreadable-address>";
  std::string loose = encode_loose(text);
  auto parsed = boost::urls::parse_uri(loose);
  if (!parsed || !parsed->has_authority()) return std::string(kUnreadable);
  const boost::urls::url_view& url = *parsed;
  std::string scheme = lower(url.scheme());
  std::string out = scheme + "://" + lower(url.encoded_host());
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

// With `keep_line_breaks`, CR and LF stay: the header rule ends at the end of a line.
std::string blank_controls(const std::string& text, bool keep_line_breaks = false) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    char32_t c = decode_at(text, i, len);
    if (keep_line_breaks && (c == '\r' || c == '\n')) {
      out += static_cast<char>(c);
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += ' ';
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

std::string trim_unicode(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t len = 1;
    if (!is_unicode_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 1;
    if (!is_unicode_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string cut(const std::string& text) {
  std::size_t chars = 0, keep_bytes = text.size();
  for (std::size_t i = 0; i < text.size(); ++chars) {
    if (chars == kLogMaxChars) keep_bytes = i;
    std::size_t len = 1;
    decode_at(text, i, len);
    i += len;
  }
  if (chars <= kLogMaxChars) return text;
  return fmt::format("{}…(+{} more)", std::string_view(text).substr(0, keep_bytes),
                     chars - kLogMaxChars);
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
      std::string text = blank_controls(valid_utf8(percent_decode(part, true)));
      bool holds_address = false;
      const bool read = redaction_patterns().address.for_each_match(
          text, [&](std::size_t, std::size_t) { holds_address = true; });
      return holds_address || !read ? std::string("<redacted>") : text;
    };
    std::string key = decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1));
    bool allowed = false;
    for (std::string_view k : kAllowed) allowed = allowed || lower(key) == k;
    if (!out.empty()) out += '&';
    out += allowed ? fmt::format("{}={}", key, value) : fmt::format("{}=<redacted>", key);
  }
  return out;
}

std::string clean_log_message(std::string_view message) {
  const Patterns& p = redaction_patterns();
  // Controls are blanks in the written line, so the patterns see them as blanks too.
  std::string text = blank_controls(valid_utf8(message), true);
  auto redact_secrets = [&p](std::string text) {
    text = p.header.replace_all(text, "$1: <redacted>");
    text = p.bearer.replace_all(text, "Bearer <redacted>");
    return p.json_secret.replace_all(text, R"("$1":"<redacted>")");
  };
  text = redact_secrets(std::move(text));
  // Addresses come back with their query decoded; what that decoding made must pass too.
  text = redact_secrets(redact_addresses(text));
  text = p.dotted.replace_all(text, "<redacted>");
  text = p.user_code.replace_all(text, "<redacted>");
  text = p.six_digits.replace_all(text, "${1}<redacted>");
  text = p.update_check.replace_all(text, "${1}<redacted>");
  return cut(trim_unicode(blank_controls(text)));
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
    if (::fstat(fileno(file_), &info) == 0 &&
        static_cast<std::uint64_t>(info.st_size) > kLogRotateAbove) {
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
