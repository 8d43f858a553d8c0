// Sending a verified artifact to a Vantle, with its progress to the step sink and to the cloud,
// and what the pipeline reads from the Vantle's answers: a refused downgrade, and the installed
// build in the app list.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/reports.hpp"
#include "agent/steps.hpp"
#include "platform/net/http_client.hpp"
#include "vantle/api.hpp"
#include "vantle/apps.hpp"
#include "vantle/error.hpp"

namespace quorvel::agent {

// Sets the shared fraction from (done, total), then hands an installing step with the byte counts
// to the sink.
void progress_fraction(std::uint64_t done, std::uint64_t total, std::atomic<double>& fraction,
                       const StepSink& sink);

// POST "v1/apps" of the open artifact under the Vantle's upload time-out, raced against the
// installing reports of its progress.
boost::asio::awaitable<std::expected<vantle::UploadAnswer, vantle::VantleError>> upload_artifact(
    vantle::VantleApi api, std::string token, std::shared_ptr<const platform::net::OwnedFd> file,
    std::string file_name, StepSink sink, ReportTarget report);

// True when the Vantle's words, upper-cased, hold "INSTALL_FAILED_VERSION_DOWNGRADE".
bool is_version_downgrade(const std::optional<std::string>& message);

// The first entry of the game's package (or, failing that, whose id is the upload answer's
// appId) that reports no versionCode, is a web game, or has the build's versionCode.
std::optional<vantle::VantleApp> find_installed_app(const std::vector<vantle::VantleApp>& apps,
                                                    std::string_view package_name,
                                                    std::int64_t version_code, bool web,
                                                    const vantle::UploadAnswer& answer);

}  // namespace quorvel::agent
