// g++ 12 reports coroutine frames as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agent/asks.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloud/session.hpp"
#include "core_error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timeout.hpp"
#include "text/utf8.hpp"
#include "vantle/apps.hpp"
#include "vantle/probe_known.hpp"
#include "vantle/resolve.hpp"

namespace quorvel::agent {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

// Used here for the wording of the give-up message; the limit itself is enforced by logPermits in
// the rings, so the two numbers have to agree.
constexpr std::size_t kLogPermits = 3;

// Every purpose except feedback is worded as an update. The purpose "other" doesn't get this far
// because take_ask drops it.
std::string_view purpose_label(AskPurpose purpose) {
  return purpose == AskPurpose::feedback ? "feedback ask" : "update ask";
}

// The trailing space belongs to the marker: matches_check_marker expects the code directly after
// it. Callers must rule out the purpose "other" first, as it would get the update marker.
std::string_view purpose_marker(AskPurpose purpose) {
  return purpose == AskPurpose::feedback ? "[Quorvel] feedback-check " : "[Quorvel] update-check ";
}

// ---- taking asks --------------------------------------------------------------------------------

// Logged once per distinct text in a row; 429 and 404 hold the next requests back.
void note_list_failure(Agent& agent, const cloud::CloudError& error) {
  const Clock::time_point now = Clock::now();
  const std::string text = cloud::fmt_cloud_error(error);
  agent.rings->state.with([&](RingsState& s) {
    // The holds are set before the repeated-text return below, so a second identical 429 still
    // pushes the next request back even though it isn't logged.
    if (error.is_status(429)) s.notBefore = now + kAskHoldTooMany;
    if (error.is_status(404)) s.notBefore = now + kAskHoldNotFound;
    // poll_asks clears lastError after a successful read, so failure, same failure, success, same
    // failure gives two log lines.
    if (s.lastError == text) return;
    agent.log(fmt::format("update and feedback asks not read: {}", text));
    s.lastError = text;
  });
}

// With the Rings lock held: whether a new ask fits the per-minute limits (warning once per run
// of refusals); when it does, it is counted.
bool count_new_ask(Agent& agent, RingsState& s, AskPurpose purpose, Clock::time_point now) {
  while (!s.window.empty() && now - s.window.front().first >= kAskWindowSpan) s.window.pop_front();
  // The limit for both purposes together comes first. Refused asks aren't added to the window, so
  // a flood of them can't prolong its own refusal.
  if (s.window.size() >= kAskWindowLimit) {
    if (!s.windowWarned) {
      s.windowWarned = true;
      agent.log(fmt::format(
          "update and feedback asks: {} taken up in the last minute; the rest are let go",
          kAskWindowLimit));
    }
    return false;
  }
  // Feedback has its own smaller share: once that is used up, further feedback asks are refused
  // while update asks still fit until the common limit is reached.
  if (purpose == AskPurpose::feedback) {
    const auto feedback = std::count_if(s.window.begin(), s.window.end(), [](const auto& entry) {
      return entry.second == AskPurpose::feedback;
    });
    if (static_cast<std::size_t>(feedback) >= kFeedbackWindowLimit) {
      if (!s.feedbackWarned) {
        s.feedbackWarned = true;
        agent.log(fmt::format("feedback asks: {} taken up in the last minute; the rest are let go",
                              kFeedbackWindowLimit));
      }
      return false;
    }
    s.feedbackWarned = false;
  }
  // An accepted ask ends the run of refusals, so the next run gets a warning of its own.
  s.windowWarned = false;
  s.window.emplace_back(now, purpose);
  return true;
}

// ---- one target task ----------------------------------------------------------------------------

struct Cancelled {};
struct DeadlinePassed {};

template <class T>
using Raced = std::variant<T, Cancelled, DeadlinePassed>;

// The timer uses the awaiting coroutine's own executor. A deadline that has already passed
// completes without a delay, so a race against it can't hang.
boost::asio::awaitable<void> until(Clock::time_point deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The work, the ask's cancellation and the deadline: whichever is ready first decides, and the
// others are cancelled and waited for.
template <class T>
boost::asio::awaitable<Raced<T>> race(boost::asio::awaitable<T> work, const AskTarget& target) {
  auto raced = co_await (std::move(work) || target.cancel->wait() || until(target.deadline));
  // The two stop signals carry no value, so the index is what tells which one finished; it is
  // turned into a named type here.
  if (raced.index() == 1) co_return Cancelled{};
  if (raced.index() == 2) co_return DeadlinePassed{};
  co_return std::move(std::get<0>(raced));
}

// Says how listening ended, and run_ask_task acts on it: seen leads to an answer, cancelled stays
// silent, and the other two are logged. not_seen means the log was read until the deadline, while
// not_looked_for means that reading was never possible or broke off.
enum class Listened { seen, not_seen, cancelled, not_looked_for };

struct ListenOutcome {
  Listened kind;
  std::string reason;  // for not_looked_for
};

ListenOutcome not_looked_for(std::string reason) {
  return {Listened::not_looked_for, std::move(reason)};
}

struct GameLog {
  vantle::LogStream stream;
  std::string tag;  // the tag every entry of the game carries
};

// A native package's log is asked for by its id, which goes into the query as it is.
bool is_package_log_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_';
  });
}

std::string vantle_said(const vantle::VantleError& error) {
  return core::fmt_vantle_said(vantle::vantle_error_code(error));
}

// Finds the Vantle and the game on it and opens the game's log; the reason text otherwise.
boost::asio::awaitable<std::expected<GameLog, std::string>> reach_game_log(AskTarget target) {
  auto resolved = co_await vantle::resolve_known_vantle(target.core->vantle, target.fingerprint);
  if (!resolved) co_return std::unexpected(core::fmt_vantle_said(resolved.error()));
  auto listed = co_await vantle::list_vantle_apps(resolved->api, resolved->token);
  if (!listed) co_return std::unexpected(vantle_said(listed.error()));

  const UpdateRing& ask = *target.ask;
  const auto& apps = listed->apps;
  const auto app = std::find_if(apps.begin(), apps.end(), [&](const vantle::VantleApp& a) {
    return vantle::app_has_package(a, ask.packageName);
  });
  const bool native = app != apps.end() && vantle::is_apk_app(*app);
  // A native app is accepted for feedback asks only; for an update ask it gets the same
  // "not_installed" text as a game that isn't there.
  if (app == apps.end() || (native && ask.purpose == AskPurpose::update))
    co_return std::unexpected(core::fmt_vantle_said(
        core::coded_error("not_installed", "That game is not on that Vantle.")));

  // Starts out as the error for a native app whose id fails is_package_log_id: neither branch
  // below replaces it, so no request is made with that id.
  std::expected<vantle::LogStream, vantle::VantleError> opened = std::unexpected(
      vantle::VantleError::invalid("The package is not one a log can be asked for."));
  std::string tag;
  if (!native) {
    // The tag follows from the kind of app: a web app with id "abc" logs under "VantleWebApp:abc",
    // a native one under "Quorvel". It is kept in GameLog because an entry with another tag must
    // not count as a check-in.
    tag = "VantleWebApp:" + app->id;
    opened = co_await vantle::open_web_app_log(resolved->api, resolved->token, app->id);
  } else if (is_package_log_id(app->id)) {
    tag = "Quorvel";
    opened = co_await vantle::open_log_stream(resolved->api, resolved->token, app->id, tag);
  }
  if (!opened) co_return std::unexpected(vantle_said(opened.error()));
  co_return GameLog{std::move(*opened), std::move(tag)};
}

// Reads entries until one matches, the stream ends, the deadline passes or the ask is answered.
boost::asio::awaitable<ListenOutcome> read_until_seen(GameLog& log, const AskTarget& target) {
  const UpdateRing& ask = *target.ask;
  for (;;) {
    auto next = co_await race(log.stream.next_entry(), target);
    if (std::holds_alternative<Cancelled>(next)) co_return ListenOutcome{Listened::cancelled};
    // The log was open and being read, so a deadline here means "not seen"; in the earlier stages
    // of listen it means "not looked for".
    if (std::holds_alternative<DeadlinePassed>(next)) co_return ListenOutcome{Listened::not_seen};
    auto& entry = std::get<0>(next);
    if (!entry) co_return not_looked_for(vantle::fmt_log_error(entry.error()));
    // An entry that doesn't match is dropped and the loop reads on; the deadline bounds the whole
    // search, not each entry.
    if (matches_check_marker(*entry, log.tag, ask.purpose, ask.code))
      co_return ListenOutcome{Listened::seen};
  }
}

// Steps up to the closing of the log; the permits are given back on the way out, the log permit
// before the feedback permit.
boost::asio::awaitable<ListenOutcome> listen(const AskTarget& target) {
  // Both permits start empty, and an update ask leaves this one so. They are declared in this
  // order because destruction runs in reverse, which gives the log permit back first on the early
  // returns too.
  platform::AsyncSemaphorePermit feedback_permit;
  platform::AsyncSemaphorePermit log_permit;
  // The feedback permit is awaited before the log permit, so a feedback ask queued behind another
  // one doesn't occupy a log permit meanwhile.
  if (target.ask->purpose == AskPurpose::feedback) {
    auto got = co_await race(target.rings->feedbackPermits.acquire(), target);
    if (std::holds_alternative<Cancelled>(got)) co_return ListenOutcome{Listened::cancelled};
    if (std::holds_alternative<DeadlinePassed>(got))
      co_return not_looked_for("another feedback ask was being listened to until the ask ended");
    feedback_permit = std::move(std::get<0>(got));
  }
  {
    auto got = co_await race(target.rings->logPermits.acquire(), target);
    if (std::holds_alternative<Cancelled>(got)) co_return ListenOutcome{Listened::cancelled};
    if (std::holds_alternative<DeadlinePassed>(got))
      co_return not_looked_for(
          fmt::format("{} other logs were being listened to until the ask ended", kLogPermits));
    log_permit = std::move(std::get<0>(got));
  }

  // Every stage races against the same fixed deadline, so time spent waiting for permits shortens
  // the time left for listening.
  auto reached = co_await race(reach_game_log(target), target);
  if (std::holds_alternative<Cancelled>(reached)) co_return ListenOutcome{Listened::cancelled};
  if (std::holds_alternative<DeadlinePassed>(reached))
    co_return not_looked_for("the Vantle was not reached before the ask ended");
  auto& opened = std::get<0>(reached);
  if (!opened) co_return not_looked_for(std::move(opened.error()));

  GameLog& log = *opened;
  ListenOutcome outcome = co_await read_until_seen(log, target);
  // After a match the closing goes on in the background so that the answer needn't wait for it.
  // Otherwise nothing is urgent, and the permits are kept until the log has been closed.
  if (outcome.kind == Listened::seen) {
    spawn_log_close(std::move(log.stream));
  } else {
    co_await vantle::close_log_stream(std::move(log.stream), std::nullopt, vantle::kLogCloseLimit);
  }
  log_permit.release();
  feedback_permit.release();
  co_return outcome;
}

// Builds its body anew on each call, since the body is moved into the request; answer_ask can
// therefore call it a second time.
boost::asio::awaitable<std::expected<cloud::JsonValue, cloud::CloudError>> send_answer(
    const AskTarget& target) {
  cloud::JsonValue body = cloud::JsonValue::object();
  body["vantle"] = target.vantleId;
  co_return co_await cloud::authorised_call_value(
      target.core->cloud, "POST", update_ring_answer_path(target.ask->ask), std::move(body));
}

// The first target task that saw the check-in answers; the ask's others are stopped first.
boost::asio::awaitable<void> answer_ask(const AskTarget& target) {
  const UpdateRing& ask = *target.ask;
  // The test and the setting of done happen under one lock, so when two Vantles show the check-in
  // together, one task gets true and the other leaves. An ask that is no longer in the map isn't
  // answered either.
  const bool first = target.rings->state.with([&](RingsState& s) {
    auto it = s.asks.find(ask.ask);
    if (it == s.asks.end() || it->second.done) return false;
    it->second.done = true;
    return true;
  });
  if (!first) co_return;
  // Stops the ask's other listeners. This task has finished listening and the sending below isn't
  // raced against the token, so it doesn't stop itself.
  target.cancel->set();

  const std::string_view label = purpose_label(ask.purpose);
  auto sent = co_await send_answer(target);
  // One more try, and only when the cloud couldn't be reached; an error the cloud itself returned
  // stands. take_ask took the margin off the ask's end, so adding it back allows the retry until
  // that end at the latest: for an ask ending in 30 s, up to 30 s after it was taken.
  if (!sent && std::holds_alternative<cloud::CloudError::Unreachable>(sent.error().kind) &&
      Clock::now() < target.deadline + milliseconds(kAskEndMarginMs))
    sent = co_await send_answer(target);

  if (sent) {
    const std::string_view where =
        ask.purpose == AskPurpose::feedback ? "it was asked from" : "its card is on";
    target.host->agent_log(
        fmt::format("{} for {} answered: {} {}", label, ask.packageName, where, target.name));
  } else if (const auto* api = sent.error().as_api();
             api && (api->status == 403 || api->status == 404 || api->status == 409)) {
    target.host->agent_log(fmt::format("{} for {} seen on {}, and needed no answer from here ({})",
                                       label, ask.packageName, target.name, api->code));
  } else {
    target.host->agent_log(fmt::format("{} for {} seen on {}, and the answer did not go: {}", label,
                                       ask.packageName, target.name,
                                       cloud::fmt_cloud_error(sent.error())));
  }
}

// The ask's text without trailing white space; leading white space stays.
std::string_view without_trailing_space(std::string_view text) {
  const std::string_view trimmed = platform::text::trim_space(text);
  // Handled apart because the pointer of an empty view need not lie inside the text, and the
  // subtraction below relies on that.
  if (trimmed.empty()) return {};
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace

std::string update_rings_path() {
  return fmt::format("v1/desktop/update-rings?purposes={}", kAskPurposes);
}

// The id is percent-encoded so that a "/" or "?" in it stays part of this one path segment.
std::string update_ring_answer_path(std::string_view ask_id) {
  return "v1/desktop/update-rings/" + cloud::percent_encode(ask_id);
}

// Upper-case digits are refused, unlike in a checksum, because the code is later compared with the
// log text byte for byte.
bool is_check_code(std::string_view code) {
  return code.size() == 32 && std::all_of(code.begin(), code.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void start_rings_task(const AgentPtr& agent) {
  // exchange sets the flag and returns its old value in one step, so of several simultaneous
  // callers just one starts the task.
  if (agent->rings_started.exchange(true)) return;
  platform::spawn(platform::runtime_executor(),
                  update_rings_task(agent->rings, std::weak_ptr<Agent>(agent)), "asks");
}

boost::asio::awaitable<void> update_rings_task(RingsPtr rings, std::weak_ptr<Agent> weak) {
  for (;;) {
    co_await rings->wake.wait();
    {
      // The strong reference lives in this inner block and is dropped before the pause. If the
      // agent is gone, the task ends at the next wake-up, so a wake-up is also what lets it
      // finish.
      AgentPtr agent = weak.lock();
      if (!agent) co_return;
      co_await poll_asks(agent);
    }
    // A wake-up given meanwhile is kept, so the next poll follows the pause at once.
    co_await platform::sleep_for(rings->timings.poll_pause);
  }
}

// Keyed by the cloud's id because asks name their Vantles that way. Vantles that aren't paired or
// have no cloud id are left out, since no ask could be matched to them here.
boost::asio::awaitable<PairedVantles> paired_by_cloud_id(AgentPtr agent) {
  const auto views =
      co_await vantle::probe_known_vantles(agent->core->vantle, vantle::ProbeMode::quick);
  PairedVantles paired;
  for (const vantle::KnownVantleView& view : views) {
    if (!view.paired || !view.known.vantleId) continue;
    paired[*view.known.vantleId] =
        PairedVantle{view.known.fingerprint, display_name(view.known.name)};
  }
  co_return paired;
}

boost::asio::awaitable<void> poll_asks(AgentPtr agent) {
  // Without a desktop id there is nothing to ask the cloud for, so the poll ends before any
  // network work.
  if (!agent->state.with([](AgentState& s) { return s.desktop_id.has_value(); })) co_return;
  const PairedVantles paired = co_await paired_by_cloud_id(agent);
  const Clock::time_point now = Clock::now();
  // Respects the hold set by note_list_failure after a 429 or 404. It isn't cleared anywhere in
  // this function; it simply lapses once its time has passed.
  if (agent->rings->state.with([&](RingsState& s) { return s.notBefore && now < *s.notBefore; }))
    co_return;

  auto listed = co_await cloud::authorised_call<Items>(
      agent->core->cloud, "GET", update_rings_path(), std::nullopt, &decode_ask_items);
  if (!listed) {
    note_list_failure(*agent, listed.error());
    co_return;
  }
  agent->rings->state.with([](RingsState& s) { s.lastError.reset(); });
  for (UpdateRing& ring : listed->items) {
    auto ask = std::make_shared<const UpdateRing>(std::move(ring));
    // The times are read again for each ask: the steady one sets local deadlines, the Unix one is
    // compared with the end time the cloud gave. Each target gets its own task, so a slow Vantle
    // doesn't hold up the others or the poll.
    for (AskTarget& target : take_ask(*agent, ask, paired, Clock::now(), cloud::unix_now_ms()))
      platform::spawn(platform::runtime_executor(), run_ask_task(std::move(target)), "ask target");
  }
}

std::vector<AskTarget> take_ask(Agent& agent, std::shared_ptr<const UpdateRing> ask,
                                const PairedVantles& paired, Clock::time_point now,
                                std::int64_t unix_now_ms) {
  if (ask->purpose == AskPurpose::other || !is_check_code(ask->code)) return {};
  const std::int64_t remaining =
      cloud::saturating_sub(cloud::saturating_sub(ask->until, unix_now_ms), kAskEndMarginMs);
  if (remaining <= 0) return {};
  // Capped in milliseconds first: an ask ending far away would overflow the clock's unit.
  const std::int64_t listen_ms = std::min<std::int64_t>(
      remaining, std::chrono::duration_cast<milliseconds>(kAskListenLimit).count());
  const Clock::time_point deadline = now + milliseconds(listen_ms);
  std::vector<std::string> targets;
  // Other Vantles in the ask's list are left out; this also guarantees that paired.at below finds
  // every id.
  for (const std::string& id : ask->vantles)
    if (paired.contains(id)) targets.push_back(id);
  if (targets.empty()) return {};

  std::vector<std::string> start;
  std::shared_ptr<CancelToken> cancel;
  // Sweeping, lookup, counting and insertion happen under one lock, so the same ask can't be
  // counted or started twice by overlapping calls.
  agent.rings->state.with([&](RingsState& s) {
    std::erase_if(s.asks, [&](const auto& entry) { return entry.second.keepUntil <= now; });
    if (auto it = s.asks.find(ask->ask); it != s.asks.end()) {
      // Taken before: only Vantles added to its list since get a target task of their own.
      if (it->second.done) return;
      for (const std::string& id : targets)
        if (it->second.taken.insert(id).second) start.push_back(id);
      cancel = it->second.cancel;
      return;
    }
    // A refused ask isn't recorded, so a later poll that lists it again may still take it up.
    if (!count_new_ask(agent, s, ask->purpose, now)) return;
    cancel = std::make_shared<CancelToken>();
    // The entry outlives the deadline by kAskKeep, so an ask that the cloud still lists after
    // listening ended is recognised instead of being started afresh.
    s.asks.emplace(ask->ask,
                   AskEntry{deadline + kAskKeep,
                            std::set<std::string>(targets.begin(), targets.end()), cancel, false});
    start = targets;
  });

  std::vector<AskTarget> out;
  for (const std::string& id : start) {
    const PairedVantle& vantle = paired.at(id);
    out.push_back(AskTarget{id, vantle.fingerprint, vantle.name, deadline, agent.rings, agent.core,
                            agent.host, ask, cancel});
  }
  return out;
}

// Owns the target for the whole task; listen, race and answer_ask borrow it by reference, which
// holds because each is awaited before this coroutine ends.
boost::asio::awaitable<void> run_ask_task(AskTarget target) {
  const ListenOutcome outcome = co_await listen(target);
  const UpdateRing& ask = *target.ask;
  const std::string_view label = purpose_label(ask.purpose);
  switch (outcome.kind) {
    case Listened::cancelled:
      // Another task has claimed the ask and does the logging, so this one stays quiet.
      break;
    case Listened::not_seen:
      target.host->agent_log(
          fmt::format("{} for {}: not seen in its log on {} before the ask ended", label,
                      ask.packageName, target.name));
      break;
    case Listened::not_looked_for:
      target.host->agent_log(fmt::format("{} for {} not looked for on {}: {}", label,
                                         ask.packageName, target.name, outcome.reason));
      break;
    case Listened::seen:
      co_await answer_ask(target);
      break;
  }
}

// Works backwards from the end of the line: code, marker, then a boundary. For "a [Quorvel]
// update-check " plus a 32-digit code, the text is 57 bytes, 25 precede the code, the marker takes
// 23, so it starts at 2 and the space before it is accepted. Without that space it starts at 1,
// after "a", and is refused.
bool matches_check_marker(const vantle::LogEntry& entry, std::string_view expected_tag,
                          AskPurpose purpose, std::string_view code) {
  // Checked again here because an empty code would match the end of any line, and "other" has no
  // marker of its own.
  if (purpose == AskPurpose::other || !is_check_code(code)) return false;
  if (!entry.tag || *entry.tag != expected_tag) return false;
  const std::optional<std::string>& line = entry.message ? entry.message : entry.raw;
  if (!line) return false;
  // A line ending after the code would defeat the test below, so trailing white space is removed
  // first.
  const std::string_view text = without_trailing_space(*line);
  if (!text.ends_with(code)) return false;
  const std::string_view before = text.substr(0, text.size() - code.size());
  const std::string_view marker = purpose_marker(purpose);
  if (!before.ends_with(marker)) return false;
  const std::size_t at = before.size() - marker.size();
  // A marker at the very start has no byte before it, so it is accepted here; is_marker_boundary
  // returns false for position 0.
  return at == 0 || is_marker_boundary(text, at);
}

bool is_marker_boundary(std::string_view text, std::size_t position) {
  if (position == 0 || position > text.size()) return false;
  // In UTF-8 an ASCII byte is never part of a longer sequence (nor of an ill-formed one), so
  // the byte before is the whole character when it is one of these.
  switch (text[position - 1]) {
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case ' ':
      return true;
    default:
      return false;
  }
}

// Takes ownership of the stream and hands it to the runtime's executor, so the closing doesn't
// depend on the ask task that found the check-in.
void spawn_log_close(vantle::LogStream stream) {
  vantle::limit_log_close(platform::runtime_executor(), std::move(stream));
}

}  // namespace quorvel::agent
