// g++ 12 reports coroutine frames as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/upload.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/runtime/runtime.hpp"
#include "text.hpp"

namespace quorvel::agent {
using namespace boost::asio::experimental::awaitable_operators;

void progress_fraction(std::uint64_t done, std::uint64_t total, std::atomic<double>& fraction,
                       const StepSink& sink) {
  // Relaxed order is enough for a lone number, as the store orders no other memory.
  fraction.store(transfer_fraction(done, total), std::memory_order_relaxed);
  if (sink) sink(StepUpdate{Transfer{done, total}, JobStep::installing});
}

boost::asio::awaitable<std::expected<vantle::UploadAnswer, vantle::VantleError>> upload_artifact(
    vantle::VantleApi api, std::string token, std::shared_ptr<const platform::net::OwnedFd> file,
    std::string file_name, StepSink sink, ReportTarget report) {
  const platform::net::OwnedFd* raw = file.get();
  // The raw pointer stays valid because file remains in the coroutine frame until it is moved into
  // the upload, after this await.
  const std::uint64_t length = co_await platform::blocking([raw] {
    struct stat st {};
    // A failed fstat gives length 0; every count handed on is then capped to 0 and the fraction
    // stays 0.
    return ::fstat(raw->get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  });
  auto fraction = std::make_shared<std::atomic<double>>(0.0);
  auto on_sent = [fraction, sink = std::move(sink), length](std::uint64_t sent) {
    progress_fraction(std::min(sent, length), length, *fraction, sink);
  };
  // The race ends when one side finishes, and the other is cancelled. Index 0 is held only if the
  // upload finished first, so report_progress must run until cancelled; otherwise std::get throws.
  auto raced =
      co_await (vantle::upload_open_artifact(std::move(api), std::move(token), std::move(file),
                                             std::move(file_name), std::move(on_sent)) ||
                report_progress(std::move(report), JobStatus::installing, fraction));
  co_return std::move(std::get<0>(raced));
}

bool is_version_downgrade(const std::optional<std::string>& message) {
  if (!message) return false;
  return core::upper_case(*message).find("INSTALL_FAILED_VERSION_DOWNGRADE") != std::string::npos;
}

std::optional<vantle::VantleApp> find_installed_app(const std::vector<vantle::VantleApp>& apps,
                                                    std::string_view package_name,
                                                    std::int64_t version_code, bool web,
                                                    const vantle::UploadAnswer& answer) {
  // List order decides: an earlier entry matched by id wins over a later one matched by package.
  // For version code 12, a matching entry at 11 is passed over and the search goes on, unless web
  // is set.
  for (const auto& app : apps) {
    const bool candidate =
        vantle::app_has_package(app, package_name) || (answer.appId && *answer.appId == app.id);
    if (!candidate) continue;
    if (!app.versionCode || web || *app.versionCode == version_code) return app;
  }
  return std::nullopt;
}

}  // namespace quorvel::agent
