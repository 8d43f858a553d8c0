/*
 * Folds the detailed error kinds into the few reasons reported for a failed install, and gives
 * each reason its fixed word. Failures of address, transfer, status and size all become
 * "download".
 */
#include "updater/error.hpp"

namespace quorvel::platform::updater {

FailureReason failure_reason(const Error& error) {
  switch (error.kind) {
    case ErrorKind::address:
    case ErrorKind::http:
    case ErrorKind::status:
    case ErrorKind::too_large:
      return FailureReason::download;
    case ErrorKind::signature:
      return FailureReason::signature;
    case ErrorKind::read_only:
      return FailureReason::read_only;
    case ErrorKind::permission:
      return FailureReason::permission;
    case ErrorKind::settings:
    case ErrorKind::feed:
    case ErrorKind::file:
      return FailureReason::other;
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // about a kind left unhandled.
  return FailureReason::other;
}

std::string_view failure_reason_word(FailureReason reason) {
  switch (reason) {
    case FailureReason::read_only:
      return "read_only";
    case FailureReason::permission:
      return "permission";
    case FailureReason::download:
      return "download";
    case FailureReason::signature:
      return "signature";
    case FailureReason::other:
      return "other";
  }
  return "other";
}

}  // namespace quorvel::platform::updater
