// A stand-in for the desktop's notification service: owns org.freedesktop.Notifications on the
// session bus of the process (a test's own, from dbus-run-session) and keeps every
// notification it is sent. Its calls are served on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

struct ReceivedNotification {
  std::uint32_t id = 0;
  std::string app_name;
  std::string summary;
  std::string body;
};

struct NotificationServiceOptions {
  // What GetCapabilities answers.
  std::vector<std::string> capabilities{"body", "body-markup"};
  // Notify fails with org.freedesktop.DBus.Error.Failed (the call is still kept).
  bool refuse = false;
  // Notify answers only after this long.
  std::chrono::milliseconds delay{0};
};

class NotificationService {
 public:
  // Nothing when the session bus cannot be reached or the name is owned already.
  static std::unique_ptr<NotificationService> start(NotificationServiceOptions options = {});
  ~NotificationService();
  NotificationService(const NotificationService&) = delete;
  NotificationService& operator=(const NotificationService&) = delete;

  std::vector<ReceivedNotification> received() const;
  // Waits until at least `count` notifications arrived; false on time-out.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit) const;

  struct Impl;

 private:
  explicit NotificationService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::testing
