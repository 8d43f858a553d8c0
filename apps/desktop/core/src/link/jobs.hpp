// Install jobs for a known, paired Vantle: the cloud's job record needs the cloud's id of the
// Vantle, which a sync learns.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cloud/jobs.hpp"
#include "core_error.hpp"
#include "link/core_link.hpp"

namespace quorvel::link {

// A job for a known, paired Vantle; the Vantle is synced first when the cloud does not know it
// yet, or no longer knows the id kept for it.
boost::asio::awaitable<std::expected<cloud::VantleJob, core::CoreError>> create_install_job(
    CoreLinkPtr core, std::string reference, std::string app_id,
    std::optional<std::string> build_id, cloud::JobSource source);

}  // namespace quorvel::link
