/*
 * Takes a link from a launch argument to a page in the main window. A link that parse_deep_link
 * accepts is written back as text, logged, queued for the page and turned into a route. A job link
 * first runs as a coroutine that works with the cloud and the agent, then returns to the main
 * thread with its route. Both ways end in navigate_main_window, which delivers the queued links,
 * starts a site probe or leaves the route in the shell's state.
 */
#include "links.hpp"

#include <fmt/format.h>

#include "agent/claims.hpp"
#include "cloud/cloud_error.hpp"
#include "log.hpp"
#include "native.hpp"
#include "runtime/runtime.hpp"
#include "shell/link_queue.hpp"
#include "site.hpp"
#include "text/ascii.hpp"
#include "ulid.hpp"
#include "webshell/main_thread.hpp"

namespace quorvel::app {
namespace {

bool is_game_code(std::string_view text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'z' && c != 'i' && c != 'l' && c != 'o' && c != 'u';
    if (!digit && !lower) return false;
  }
  return true;
}

std::optional<std::string> route_of(const DeepLink& link) {
  switch (link.kind) {
    case DeepLink::Kind::game_by_code:
      return "/g/" + link.argument;
    case DeepLink::Kind::game_by_app:
      return "/library/game/" + link.argument;
    case DeepLink::Kind::pair:
      return std::string("/library/vantles");
    case DeepLink::Kind::job:
    case DeepLink::Kind::open:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<DeepLink> parse_deep_link(std::string_view text) {
  const std::string prefix = std::string(kLinkScheme) + "://";
  if (text.size() > kMaxLinkBytes || !text.starts_with(prefix)) return std::nullopt;
  std::string_view rest = text.substr(prefix.size());
  std::string_view kind = rest;
  std::optional<std::string_view> argument;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    kind = rest.substr(0, slash);
    argument = rest.substr(slash + 1);
    if (argument->find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  }
  if (kind == "job" && argument && is_ulid(*argument)) {
    return DeepLink{DeepLink::Kind::job, std::string(*argument)};
  }
  if (kind == "game" && argument && is_ulid(*argument)) {
    return DeepLink{DeepLink::Kind::game_by_app, std::string(*argument)};
  }
  if (kind == "game" && argument && is_game_code(*argument)) {
    return DeepLink{DeepLink::Kind::game_by_code, std::string(*argument)};
  }
  if (kind == "pair" && !argument) return DeepLink{DeepLink::Kind::pair, {}};
  if (kind == "open" && !argument) return DeepLink{DeepLink::Kind::open, {}};
  return std::nullopt;
}

std::string deep_link_text(const DeepLink& link) {
  switch (link.kind) {
    case DeepLink::Kind::job:
      return fmt::format("{}://job/{}", kLinkScheme, link.argument);
    case DeepLink::Kind::game_by_app:
    case DeepLink::Kind::game_by_code:
      return fmt::format("{}://game/{}", kLinkScheme, link.argument);
    case DeepLink::Kind::pair:
      return fmt::format("{}://pair", kLinkScheme);
    case DeepLink::Kind::open:
      return fmt::format("{}://open", kLinkScheme);
  }
  return {};
}

std::optional<std::string> first_link_argument(const std::vector<std::string>& args) {
  const std::string prefix = std::string(kLinkScheme) + ":";
  for (std::size_t i = 1; i < args.size(); ++i) {
    // Only the beginning is tested, so parse_deep_link, which compares the scheme with its case,
    // may still refuse the result. Later arguments are not tried.
    if (platform::text::ascii_istarts_with(args[i], prefix)) return args[i];
  }
  return std::nullopt;
}

void show_main_window(webshell::App& app) {
  if (webshell::Window* window = main_window(app)) {
    window->show();
    window->focus();
  }
}

void handle_deep_link(const AppHandle& app, const std::shared_ptr<Shell>& shell,
                      std::string_view text) {
  auto link = parse_deep_link(text);
  if (!link) {
    // Only the length is logged, since the refused text could hold anything.
    app_log("link",
            fmt::format("a link of {} bytes was not one of the four forms; dropped", text.size()));
    return;
  }
  std::string canonical = deep_link_text(*link);
  app_log("link", canonical);
  show_main_window(*app);
  // Queued before any navigation, because navigate_main_window may deliver the queue on the spot.
  queue_link(*shell, canonical);
  if (link->kind != DeepLink::Kind::job) {
    navigate_main_window(app, shell, route_of(*link));
    return;
  }
  // The setup hook registers Native before it hands over any link; without it the link can
  // only show the window.
  auto native = app->state<Native>();
  if (!native) {
    navigate_main_window(app, shell, std::nullopt);
    return;
  }
  // The link's argument is copied into the coroutine, which goes on after this function and its
  // local link have ended.
  platform::spawn(platform::runtime_executor(),
                  run_job_link(app, shell, std::move(native), link->argument), "job link");
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>& args) {
  show_main_window(*app);
  auto shell = app->state<Shell>();
  if (!shell) return;
  if (auto link = first_link_argument(args)) handle_deep_link(app, shell, *link);
}

JobLinkOutcome job_link_outcome(std::string_view job_id, const JobLinkEnd& end) {
  // Only "not_paired" leads to a page, the one that a pair link also opens; other errors leave the
  // window where it is.
  if (!end) {
    return {fmt::format("job {} was not started: {}", job_id, core::fmt_vantle_said(end.error())),
            end.error().code == "not_paired" ? std::optional<std::string>("/library/vantles")
                                             : std::nullopt};
  }
  std::optional<std::string> route;
  // The app id becomes part of a path, so one that is not a ULID gives no route.
  if (is_ulid(end->appId)) route = "/library/game/" + end->appId;
  return {fmt::format("job {} is {}", end->id, end->status), std::move(route)};
}

boost::asio::awaitable<JobLinkEnd> take_up_job_link(std::shared_ptr<Native> native,
                                                    std::string job_id) {
  auto desktop = co_await agent::desktop_id(native->agent);
  if (!desktop) co_return std::unexpected(std::move(desktop.error()));
  auto job = co_await cloud::get_job(native->core->cloud, job_id);
  if (!job) co_return std::unexpected(cloud::error_code_of(job.error()));
  // Only a queued job is started. One in another status is returned as read, so opening its link
  // again just reports how it stands.
  if (job->status != "queued") co_return std::move(*job);
  auto started = co_await agent::start_queued_job(native->agent, *job);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // A successful call still holds an optional; when it is empty, the job as read above is the
  // answer.
  if (*started) co_return std::move(**started);
  co_return std::move(*job);
}

boost::asio::awaitable<void> run_job_link(AppHandle app, std::shared_ptr<Shell> shell,
                                          std::shared_ptr<Native> native, std::string job_id) {
  auto end = co_await take_up_job_link(std::move(native), job_id);
  auto outcome = job_link_outcome(job_id, end);
  app_log("link", outcome.log_line);
  webshell::post_to_main(
      [app = std::move(app), shell = std::move(shell), route = std::move(outcome.route)]() mutable {
        navigate_main_window(app, shell, std::move(route));
      });
}

void navigate_main_window(const AppHandle& app, const std::shared_ptr<Shell>& shell,
                          std::optional<std::string> path) {
  webshell::Window* window = main_window(*app);
  std::optional<std::string> shown = window ? window->url() : std::nullopt;
  // With no window or no address to read this is false, and a given path is then kept as pending.
  bool on_route = shown && is_in_app_route(shell->site, *shown);
  auto fallback_is_down = [&] {
    auto state = shell->state.with([](const ShellState& s) { return s.fallback; });
    return state == FallbackState::offline || state == FallbackState::too_old;
  };
  if (!path) {
    // Without a path, a storefront page stays as it is and receives the queued links; elsewhere a
    // probe starts only when the fallback is offline or too_old.
    if (on_route) {
      deliver_deep_links_now(app, shell);
    } else if (fallback_is_down()) {
      start_site_probe(app, shell, ProbeTarget::Default());
    }
    return;
  }
  if (!on_route) {
    // The route is stored and the fallback state read in one access, so both belong to the same
    // moment. A later path replaces one still waiting.
    auto state = shell->state.with([&](ShellState& s) {
      s.pending_route = *path;
      return s.fallback;
    });
    if (state == FallbackState::offline || state == FallbackState::too_old) {
      start_site_probe(app, shell, ProbeTarget::Default());
    }
    return;
  }
  auto parsed = parse_url(*shown);
  // Only the path is compared, so a page that differs just in its query counts as already open and
  // is not loaded again.
  if (parsed && parsed->encoded_path() == *path) {
    deliver_deep_links_now(app, shell);
    return;
  }
  start_site_probe(app, shell, ProbeTarget::Path(*path));
}

}  // namespace quorvel::app
