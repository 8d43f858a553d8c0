/*
 * Reads a multipart body in pieces of any size and records each part's headers, size and optional
 * SHA-256 without keeping the content. feed() appends to one pending buffer, and run() steps a
 * state machine over it: preamble, delimiter line, part headers, body, then the next delimiter
 * line, until the closing one. A step returns false when it needs more bytes or parsing has ended;
 * pos_ marks how far the buffer is used. finish() comes after the last feed(), since it moves the
 * parts out.
 */
#include <algorithm>
#include <cstring>

#include "fake_vantle_internal.hpp"
#include "text/ascii.hpp"

namespace quorvel::testing::fake_vantle {

std::optional<std::string> header_param(std::string_view value, std::string_view name) {
  // Starting at the first ';' skips the leading value: in form-data; name="a;b" the search begins
  // before name and yields a;b. A value without parameters gives nullopt.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view key = trim(value.substr(i, eq - i));
    std::size_t j = eq + 1;
    std::string val;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // The character after a backslash is taken literally, so \" does not end the quoted value.
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        val.push_back(value[j++]);
      }
      j = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      val = std::string(trim(value.substr(j, end == std::string_view::npos ? end : end - j)));
      j = end;
    }
    if (platform::text::ascii_iequals(key, name)) return val;
    i = j;
  }
  return std::nullopt;
}

// pending_ starts with a line end so that a body opening directly with its first delimiter still
// matches delim_, which includes the CRLF before the dashes.
MultipartSink::MultipartSink(std::string boundary, bool hash)
    : delim_("\r\n--" + boundary), hash_(hash), pending_("\r\n") {}

void MultipartSink::feed(const char* p, std::size_t n) {
  if (state_ == St::Failed || state_ == St::Epilogue) return;
  pending_.append(p, n);
  run();
  pending_.erase(0, pos_);
  pos_ = 0;
}

void MultipartSink::finish(UploadRecord& rec) {
  if (state_ == St::Failed) {
    rec.error = error_;
  } else if (state_ != St::Epilogue) {
    // A body cut short still hands over the parts read so far; only the closing delimiter makes
    // the record complete.
    rec.error = "the body ended before the closing delimiter";
  }
  rec.complete = state_ == St::Epilogue;
  rec.parts = std::move(parts_);
}

void MultipartSink::fail(std::string why) {
  state_ = St::Failed;
  error_ = std::move(why);
}

void MultipartSink::run() {
  for (;;) {
    switch (state_) {
      case St::Preamble:
      case St::Body:
        if (!scan_content()) return;
        break;
      case St::AfterDelimiter:
        if (!after_delimiter()) return;
        break;
      case St::Headers:
        if (!read_headers()) return;
        break;
      case St::Epilogue:
      case St::Failed:
        return;
    }
  }
}

bool MultipartSink::scan_content() {
  const char* base = pending_.data() + pos_;
  std::size_t avail = pending_.size() - pos_;
  const void* hit = memmem(base, avail, delim_.data(), delim_.size());
  if (hit == nullptr) {
    // A delimiter may be split between two feeds, so its length minus one byte is held back. With
    // boundary XY the delimiter is 6 bytes: of 100 pending bytes, 95 are consumed and 5 wait.
    std::size_t keep = std::min(avail, delim_.size() - 1);
    consume_content(base, avail - keep);
    pos_ += avail - keep;
    return false;
  }
  std::size_t at = static_cast<const char*>(hit) - base;
  consume_content(base, at);
  pos_ += at + delim_.size();
  // The preamble has no open part, so only a body is closed here.
  if (state_ == St::Body) end_part();
  state_ = St::AfterDelimiter;
  return true;
}

void MultipartSink::consume_content(const char* p, std::size_t n) {
  if (state_ != St::Body || n == 0) return;
  parts_.back().size += n;
  if (sha_) sha_->update({p, n});
}

void MultipartSink::end_part() {
  // Reached only at a delimiter, so a part that is cut off keeps its running size but its digest
  // is never finished.
  if (sha_) parts_.back().sha256 = sha_->finish_hex();
  sha_.reset();
}

bool MultipartSink::after_delimiter() {
  // Transport padding (blanks) may follow a delimiter before its line end.
  while (pos_ < pending_.size() && (pending_[pos_] == ' ' || pending_[pos_] == '\t')) ++pos_;
  // One byte cannot tell the closing dashes from a line end. The blanks already skipped stay
  // skipped when the next feed resumes here.
  if (pending_.size() - pos_ < 2) return false;
  std::string_view two(pending_.data() + pos_, 2);
  if (two == "--") {
    state_ = St::Epilogue;
    pos_ = pending_.size();
    return false;
  }
  if (two != "\r\n") {
    fail("a boundary inside the content, or a malformed delimiter line");
    return false;
  }
  pos_ += 2;
  // The part must exist before its headers are read, because the later steps write to
  // parts_.back().
  parts_.emplace_back();
  state_ = St::Headers;
  return true;
}

bool MultipartSink::read_headers() {
  std::string_view rest(pending_.data() + pos_, pending_.size() - pos_);
  std::size_t end = 0;
  // The delimiter's own line end is already consumed, so a CRLF right here means a part with no
  // headers.
  if (rest.starts_with("\r\n")) {
    end = 0;
  } else {
    std::size_t f = rest.find("\r\n\r\n");
    if (f == std::string_view::npos) {
      if (rest.size() > kPartHeaderLimit) fail("part headers too large");
      return false;
    }
    // Keeps the last header's line end in the block; the blank line is skipped below. For "A: b"
    // and a blank line, f is 4, end is 6 and pos_ moves by 8.
    end = f + 2;
  }
  parse_part_headers(rest.substr(0, end));
  pos_ += end + 2;
  state_ = St::Body;
  if (hash_) sha_.emplace();
  if (!hash_) parts_.back().sha256.clear();
  return true;
}

void MultipartSink::parse_part_headers(std::string_view block) {
  UploadPart& part = parts_.back();
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(trim(line.substr(colon + 1)));
    if (platform::text::ascii_iequals(name, "Content-Disposition")) {
      part.name = header_param(value, "name").value_or("");
      // Stays optional, so a missing filename differs from an empty one.
      part.file_name = header_param(value, "filename");
    } else if (platform::text::ascii_iequals(name, "Content-Type")) {
      part.content_type = value;
    }
    part.headers.emplace_back(std::move(name), std::move(value));
  }
}

}  // namespace quorvel::testing::fake_vantle
