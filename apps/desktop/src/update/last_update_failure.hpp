// The `LastUpdateFailure` state: the last self-update of this process that failed, if any.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "updater/error.hpp"

namespace quorvel::app {

// The update facility's reasons, numbered as the program records them.
using UpdateFailureReason = platform::updater::FailureReason;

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
