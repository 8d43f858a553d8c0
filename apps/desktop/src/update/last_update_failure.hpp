// The `LastUpdateFailure` state: the last self-update of this process that failed, if any.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace quorvel::app {

enum class UpdateFailureReason {
  read_only = 0,
  permission = 1,
  download = 2,
  signature = 3,
  other = 4
};

struct UpdateFailure {
  UpdateFailureReason reason = UpdateFailureReason::other;
  std::string version;

  friend bool operator==(const UpdateFailure&, const UpdateFailure&) = default;
};

struct LastUpdateFailure {
  std::mutex mutex;
  std::optional<UpdateFailure> failure;
};

inline std::optional<UpdateFailure> read_last_update_failure(LastUpdateFailure& state) {
  std::lock_guard lock(state.mutex);
  return state.failure;
}

}  // namespace quorvel::app
