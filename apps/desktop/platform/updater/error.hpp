// The update facility's failures: a kind, a description of its own and, for system errors, the
// code; and the reason words a failed install is reported and remembered under.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace quorvel::platform::updater {

enum class ErrorKind {
  settings,    // the updater could not be built: no feed address, a bad key or version
  address,     // a feed or package address that is not https (nor allowed loopback http)
  http,        // the HTTP client failed: connecting, sending, reading, a time-out
  status,      // an answer outside 200 to 299
  too_large,   // the feed or the package is larger than its cap
  feed,        // the feed is not a valid update feed
  signature,   // the signature could not be read or does not verify
  read_only,   // the folder cannot be written: a read-only file system, another mount
  permission,  // the system refused an operation on the file or its folder
  file,        // any other file-system failure
};

struct Error {
  ErrorKind kind = ErrorKind::file;
  std::string description;
  std::error_code code;  // the system error, when there was one
};

// Why an install failed, numbered as the program records it.
enum class FailureReason { read_only = 0, permission = 1, download = 2, signature = 3, other = 4 };

FailureReason failure_reason(const Error& error);

// "read_only", "permission", "download", "signature", "other".
std::string_view failure_reason_word(FailureReason reason);

}  // namespace quorvel::platform::updater
