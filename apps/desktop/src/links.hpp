// Links "quorvel://..." handed to the program: as a start-up argument, or by a second launch.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/jobs.hpp"
#include "core_error.hpp"
#include "shell/shell.hpp"
#include "webshell/app.hpp"

namespace quorvel::app {

inline constexpr std::string_view kLinkScheme = "quorvel";
inline constexpr std::size_t kMaxLinkBytes = 64;

struct DeepLink {
  enum class Kind { job, game_by_app, game_by_code, pair, open };
  Kind kind = Kind::open;
  std::string argument;  // job id, app id or code
};

std::optional<DeepLink> parse_deep_link(std::string_view text);
std::string deep_link_text(const DeepLink& link);
// The first argument after the program path that begins with "quorvel:" (ASCII case ignored).
std::optional<std::string> first_link_argument(const std::vector<std::string>& args);

// Main thread.
void handle_deep_link(const AppHandle& app, const std::shared_ptr<Shell>& shell,
                      std::string_view text);
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args);
void show_main_window(webshell::App& app);
// Opens a storefront route in the main window, or only shows what is there without a path.
void navigate_main_window(const AppHandle& app, const std::shared_ptr<Shell>& shell,
                          std::optional<std::string> path);

struct Native;

// How a job link ended: the job as it stands (claimed here, or as the cloud had it), or the
// error that stopped it.
using JobLinkEnd = std::expected<cloud::VantleJob, core::CoreError>;

// What the user is shown of a job link's end: its line in the log and the route the main window
// opens (none only shows what is there).
struct JobLinkOutcome {
  std::string log_line;
  std::optional<std::string> route;
  friend bool operator==(const JobLinkOutcome&, const JobLinkOutcome&) = default;
};

JobLinkOutcome job_link_outcome(std::string_view job_id, const JobLinkEnd& end);

// The job link's work with the cloud and the agent, no window: this computer registered as a
// desktop, the job read, and a queued job claimed here and its install started.
boost::asio::awaitable<JobLinkEnd> take_up_job_link(std::shared_ptr<Native> native,
                                                    std::string job_id);

// The task of a job link on the runtime: the above, its line in the log, then the main window
// at the outcome's route (on the main thread).
boost::asio::awaitable<void> run_job_link(AppHandle app, std::shared_ptr<Shell> shell,
                                          std::shared_ptr<Native> native, std::string job_id);

}  // namespace quorvel::app
