/*
 * Runs a reconnecting loop around one WebSocket session at a time. realtime_task looks up the
 * signed-in user, reads where to connect and hands over to connection_attempt, which opens the
 * socket; run_connected then waits for the greeting, has the channel signed, joins it and enters
 * listen. That loop races frames, resets and the nearest deadline. Whatever ends a session travels
 * back up as a SessionEnd, whose kind decides whether the task restarts at once, backs off or
 * waits long. Listening holds the state of one session, and Activity is shared with the socket's
 * control callback.
 */
#include "cloud/realtime.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "cloud/session.hpp"
#include "net/websocket_client.hpp"
#include "runtime/timeout.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace quorvel::cloud {

// Generated at build time from the public web root list.
extern const char* const kRealtimeRootsPem;
extern const std::size_t kRealtimeRootsCount;

namespace net = platform::net;
using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view kClientName = "quorvel-desktop";
constexpr int kProtocolVersion = 7;
constexpr std::string_view kChannelPrefix = "private-user-";
// Larger activity timeouts are held here before they become a duration, so none overflows.
constexpr std::uint64_t kActivitySecondsMax = 24 * 3600;

// The key is put into the address unescaped, so characters such as "/", "?", "&" and "%" must not
// pass here.
bool key_char(char c) {
  return platform::text::is_alnum(c) || c == '.' || c == '_' || c == '-';
}

RealtimeDuration saturating_add(RealtimeDuration a, RealtimeDuration b) {
  RealtimeDuration::rep out;
  if (__builtin_add_overflow(a.count(), b.count(), &out)) return RealtimeDuration::max();
  return RealtimeDuration(out);
}

// Saturating `at + d` on the steady clock.
Clock::time_point after(Clock::time_point at, RealtimeDuration d) {
  return Clock::time_point(saturating_add(at.time_since_epoch(), d));
}

// Never negative: a deadline already passed gives zero, so the caller's wait ends at once instead
// of getting a negative limit.
RealtimeDuration until(Clock::time_point deadline) {
  const auto now = Clock::now();
  return deadline > now ? deadline - now : RealtimeDuration::zero();
}

// One engine per thread, so concurrent callers share no generator state and need no lock.
unsigned random_byte() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<unsigned>(0, 255)(engine);
}

// The connection's shared note of the last frame of any kind, control frames included (they
// arrive on the socket's own strand).
struct Activity {
  std::atomic<Clock::rep> last{0};
  void touch() { last.store(Clock::now().time_since_epoch().count()); }
  Clock::time_point at() const { return Clock::time_point(Clock::duration(last.load())); }
};

// Fixed for the life of the task and passed by reference into the nested coroutines, which are all
// awaited before realtime_task leaves its frame. The agent is held weakly so that the task does
// not keep it alive.
struct Context {
  std::string version;
  RealtimeDuration backoff_base;
  std::shared_ptr<CloudClient> cloud;
  RealtimeLog log;
  std::shared_ptr<RealtimeSignals> signals;
  std::weak_ptr<RealtimeAgent> agent;
  RealtimeTimings timings;

  void say(const std::string& line) const {
    if (!log) return;
    try {
      log(line);
    } catch (...) {
      // A lost log line changes nothing for the task.
    }
  }

  // The strong handle lasts only for this call, and an agent that is already gone is skipped.
  void poke_agent() const {
    if (auto strong = agent.lock()) strong->poke_sync_loops();
  }
};

using ReadResult = std::expected<net::WsMessage, net::WsEnd>;

// What ended one wait of the listening step.
struct FrameCame {
  ReadResult result;
};
struct ResetCame {};
struct DeadlineCame {};
using ListenEvent = std::variant<FrameCame, ResetCame, DeadlineCame>;

boost::asio::awaitable<ListenEvent> listen_once(net::WebSocket& ws, RealtimeSignals& signals,
                                                RealtimeDuration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A reset kept from before is taken here: in the race below a frame that is already waiting
  // can win, and the permit the reset's wait took would be dropped with its result.
  if (signals.reset.try_wait()) co_return ResetCame{};
  // The first to finish wins and the others are cancelled; index() follows the order of the
  // operands. A read that ends with an error also counts as finished, so errors reach listen as a
  // FrameCame.
  auto raced = co_await (ws.read() || signals.reset.wait() || platform::sleep_for(limit));
  if (raced.index() == 0) co_return FrameCame{std::move(std::get<0>(raced))};
  if (raced.index() == 1) co_return ResetCame{};
  co_return DeadlineCame{};
}

// State of one session, made anew for each connection. poke_pending is raised only once
// last_poke_at is set, and ping_sent_at is set only while a keep-alive question is unanswered.
struct Listening {
  std::string channel;
  std::string user_id;
  RealtimeDuration activity_timeout;
  Clock::time_point subscribe_sent_at;
  std::optional<Clock::time_point> ping_sent_at;
  std::optional<Clock::time_point> last_poke_at;
  bool poke_pending = false;
  bool confirmed = false;
  Clock::time_point next_user_check;
};

// A control frame (seen on the socket's strand) answers an outstanding keep-alive question too.
void settle(Listening& s, const Activity& activity) {
  // Only activity later than the question counts as its answer; an equal time leaves the question
  // open.
  if (s.ping_sent_at && activity.at() > *s.ping_sent_at) s.ping_sent_at.reset();
}

// The earliest of the listening step's deadlines.
Clock::time_point next_deadline(const Listening& s, const Activity& activity,
                                const RealtimeTimings& t) {
  // While a question is open, the pong limit takes the place of the activity timeout. With the
  // default times and silence from 0 s, the question is due at 120 s, and if it goes out then the
  // session ends at 150 s.
  Clock::time_point keep_alive = s.ping_sent_at ? after(*s.ping_sent_at, t.pong_limit)
                                                : after(activity.at(), s.activity_timeout);
  Clock::time_point next = std::min(keep_alive, s.next_user_check);
  if (!s.confirmed) next = std::min(next, after(s.subscribe_sent_at, t.confirm_limit));
  // A held-back poke is the only thing that makes poke spacing a deadline; otherwise an idle
  // connection would wake for nothing.
  if (s.poke_pending && s.last_poke_at)
    next = std::min(next, after(*s.last_poke_at, t.poke_spacing));
  return next;
}

// Records the time even if the agent is gone, and clears the pending mark, so one poke covers all
// the news gathered before it.
void poke_now(const Context& ctx, Listening& s) {
  ctx.poke_agent();
  s.last_poke_at = Clock::now();
  s.poke_pending = false;
}

// Handles one text frame; an end of the attempt when the frame ends it.
boost::asio::awaitable<std::optional<SessionEnd>> on_text(const Context& ctx, net::WebSocket& ws,
                                                          Listening& s, const std::string& text) {
  const PusherFrame frame = parse_pusher_frame(text);
  switch (frame.kind) {
    case PusherFrameKind::SubscriptionSucceeded:
      // A confirmation for another channel is ignored, so the confirm deadline keeps running.
      if (frame.channel == s.channel) {
        s.confirmed = true;
        // Raised before the poke, so an agent that reads the flag while being poked already finds
        // it up. realtime_task lowers it after the connection ends.
        ctx.signals->live.store(true);
        ctx.say("realtime: listening for news of this account");
        // The agent is poked without waiting for an event, because news from before the join is
        // not delivered on this channel.
        poke_now(ctx, s);
      }
      break;
    case PusherFrameKind::SubscriptionError:
      co_return SessionEnd::refused("the service refused the subscription");
    case PusherFrameKind::Ping: {
      auto sent = co_await ws.write_text(std::string(kPusherPongFrame));
      if (!sent) co_return SessionEnd::retry(describe_ws_error(sent.error()));
      break;
    }
    case PusherFrameKind::Error: {
      auto described = describe_pusher_error(frame.code, frame.message);
      if (described.refused) co_return SessionEnd::refused(std::move(described.text));
      co_return SessionEnd::retry(std::move(described.text));
    }
    case PusherFrameKind::ChannelEvent:
      // Events before the confirmation, or for other channels, are dropped; the poke at
      // confirmation makes up for early ones.
      if (s.confirmed && frame.channel == s.channel) {
        // Groups bursts. With a spacing of 2 s and a poke at 0 s, events at 0.5 s and 1.5 s only
        // set poke_pending, and on_deadlines sends a single poke at about 2 s.
        if (s.last_poke_at && Clock::now() - *s.last_poke_at < ctx.timings.poke_spacing) {
          s.poke_pending = true;
        } else {
          poke_now(ctx, s);
        }
      }
      break;
    default:
      break;
  }
  co_return std::nullopt;
}

// Handles the deadlines that have passed; an end of the attempt when one ends it.
boost::asio::awaitable<std::optional<SessionEnd>> on_deadlines(const Context& ctx,
                                                               net::WebSocket& ws, Listening& s,
                                                               const Activity& activity) {
  // Several deadlines can be due in one call, so each is checked in turn. The ones that end the
  // session on silence come first, since nothing after them matters once they have passed.
  const auto& t = ctx.timings;
  const auto now = Clock::now();
  settle(s, activity);
  if (!s.confirmed && now >= after(s.subscribe_sent_at, t.confirm_limit))
    co_return SessionEnd::retry("the subscription was never confirmed");
  // With a question open, only its limit is checked, so a second question is never sent on top of
  // the first.
  if (s.ping_sent_at) {
    if (now >= after(*s.ping_sent_at, t.pong_limit))
      co_return SessionEnd::retry("the service stopped answering");
  } else if (now >= after(activity.at(), s.activity_timeout)) {
    auto sent = co_await ws.write_text(std::string(kPusherPingFrame));
    if (!sent) co_return SessionEnd::retry(describe_ws_error(sent.error()));
    s.ping_sent_at = Clock::now();
  }
  if (s.poke_pending && s.last_poke_at && now >= after(*s.last_poke_at, t.poke_spacing))
    poke_now(ctx, s);
  if (now >= s.next_user_check) {
    s.next_user_check = after(now, t.user_check_every);
    auto user = co_await session_user_id(ctx.cloud);
    // A failed lookup, a signed-out session and a different account all end the session the same
    // way. Restart sends realtime_task back to look the user up again, so the channel of a former
    // user is not kept open.
    if (!user || !*user || **user != s.user_id) co_return SessionEnd::restart();
  }
  co_return std::nullopt;
}

// Returns only when the session is over. Each round works out the wait again, because a frame, a
// control frame or a poke may have moved the nearest deadline.
boost::asio::awaitable<SessionEnd> listen(const Context& ctx, net::WebSocket& ws, Listening& s,
                                          Activity& activity) {
  for (;;) {
    settle(s, activity);
    const auto limit = until(next_deadline(s, activity, ctx.timings));
    ListenEvent event = co_await listen_once(ws, *ctx.signals, limit);
    if (std::holds_alternative<ResetCame>(event)) co_return SessionEnd::restart();
    if (auto* came = std::get_if<FrameCame>(&event)) {
      ReadResult& result = came->result;
      if (!result) {
        const auto kind = result.error().kind;
        // A cancelled read says nothing about the connection, so the loop simply reads again; a
        // deadline that has passed meanwhile gives a zero wait next time.
        if (kind == net::WsEndKind::cancelled) continue;
        if (kind == net::WsEndKind::closed || kind == net::WsEndKind::end_of_stream ||
            kind == net::WsEndKind::already_closed)
          co_return SessionEnd::retry("the service closed the connection");
        co_return SessionEnd::retry(describe_ws_error(result.error()));
      }
      // Any frame proves the service is alive, a binary one included, though only text is parsed.
      activity.touch();
      s.ping_sent_at.reset();
      if (!result->binary) {
        auto ended = co_await on_text(ctx, ws, s, result->data);
        if (ended) co_return std::move(*ended);
      }
    }
    // Runs after frames as well as after timeouts; otherwise a steady stream of frames could put
    // off the user check and the confirm limit for ever.
    auto ended = co_await on_deadlines(ctx, ws, s, activity);
    if (ended) co_return std::move(*ended);
  }
}

struct Established {
  std::string socket_id;
  std::optional<std::uint64_t> activity_timeout;
};

// Reads until the greeting that carries the socket id. One deadline covers all the reads, so other
// frames, which are skipped, do not buy the service more time.
boost::asio::awaitable<std::expected<Established, SessionEnd>> await_established(
    const Context& ctx, net::WebSocket& ws) {
  const auto deadline = after(Clock::now(), ctx.timings.established_limit);
  for (;;) {
    auto read = co_await platform::with_timeout(ws.read(), until(deadline));
    if (!read) co_return std::unexpected(SessionEnd::retry("the service said nothing"));
    if (!*read) {
      const auto kind = read->error().kind;
      if (kind == net::WsEndKind::closed || kind == net::WsEndKind::end_of_stream ||
          kind == net::WsEndKind::already_closed)
        co_return std::unexpected(SessionEnd::retry("the service closed the connection"));
      co_return std::unexpected(SessionEnd::retry(describe_ws_error(read->error())));
    }
    if ((*read)->binary) continue;
    PusherFrame frame = parse_pusher_frame((*read)->data);
    if (frame.kind == PusherFrameKind::ConnectionEstablished)
      co_return Established{std::move(frame.socket_id), frame.activity_timeout};
    if (frame.kind == PusherFrameKind::Error) {
      auto described = describe_pusher_error(frame.code, frame.message);
      if (described.refused)
        co_return std::unexpected(SessionEnd::refused(std::move(described.text)));
      co_return std::unexpected(SessionEnd::retry(std::move(described.text)));
    }
  }
}

// After the connect: establishment, authorisation, join and listening.
boost::asio::awaitable<SessionEnd> run_connected(const Context& ctx, net::WebSocket& ws,
                                                 const std::string& user_id, Activity& activity) {
  auto established = co_await await_established(ctx, ws);
  if (!established) co_return std::move(established.error());

  Listening s;
  s.user_id = user_id;
  s.channel = std::string(kChannelPrefix) + user_id;
  s.activity_timeout = realtime_activity_timeout(established->activity_timeout, ctx.timings);

  // The signature is asked for this socket id and channel together, so it has to be fetched after
  // the greeting and cannot be carried over to a new connection.
  auto answer = co_await authorised_call<RealtimeAuthResponse>(
      ctx.cloud, "POST", "v1/me/realtime/auth",
      realtime_auth_body(established->socket_id, s.channel), &decode_realtime_auth_response);
  if (!answer) {
    // Signed out is no fault of the service, so it skips the backoff; the next round finds no user
    // and waits there.
    if (answer.error().is_signed_out()) co_return SessionEnd::restart();
    co_return SessionEnd::retry(
        fmt::format("the subscription was not signed ({})", fmt_cloud_error(answer.error())));
  }
  auto signature = answer->auth.find(s.channel);
  // An answer without this channel is treated as a refusal, which leads to the long wait and not
  // to quick retries.
  if (signature == answer->auth.end())
    co_return SessionEnd::refused("Quorvel did not sign this account's channel");

  auto sent = co_await ws.write_text(pusher_join_frame(signature->second, s.channel));
  if (!sent) co_return SessionEnd::retry(describe_ws_error(sent.error()));
  // The confirm limit, the silence timer and the user check all start once the join is written, so
  // time spent on signing does not count against them.
  const auto now = Clock::now();
  s.subscribe_sent_at = now;
  activity.touch();
  s.next_user_check = after(now, ctx.timings.user_check_every);
  co_return co_await listen(ctx, ws, s, activity);
}

boost::asio::awaitable<SessionEnd> connection_attempt(const Context& ctx,
                                                      const RealtimeConfig& config,
                                                      const std::string& user_id) {
  auto address = realtime_socket_address(config, ctx.version);
  if (!address) co_return SessionEnd::refused("the service's address is not one this app opens");

  auto tls = realtime_tls_context();
  if (!tls) co_return SessionEnd::refused("TLS is not available");

  // Shared ownership, because the control callback keeps its own copy and may run on the socket's
  // strand.
  auto activity = std::make_shared<Activity>();
  net::WsConnectOptions options;
  options.ssl_context = std::move(tls);
  options.handshake_timeout = ctx.timings.connect_limit;
  options.read_message_max = kRealtimeMessageMax;
  options.on_control = [activity](net::WsControl control) {
    // A Close frame announces the end, so it must not pass for a sign of life or answer a
    // keep-alive question.
    if (control != net::WsControl::close) activity->touch();
  };
  auto connected = co_await net::websocket_connect(std::move(*address), std::move(options));
  if (!connected) {
    if (connected.error().kind == net::WsConnectErrorKind::timeout)
      co_return SessionEnd::retry("the service did not answer in time");
    co_return SessionEnd::retry(
        fmt::format("the service could not be reached ({})", describe_ws_error(connected.error())));
  }
  net::WebSocket ws = std::move(*connected);
  activity->touch();
  // The result is kept first, so the outcome of the closing step cannot change why the session
  // ended.
  SessionEnd end = co_await run_connected(ctx, ws, user_id, *activity);
  // A Close frame without code, allowed close_limit to go out; the peer's answer is not awaited.
  co_await ws.send_close(std::nullopt, ctx.timings.close_limit);
  co_return end;
}

}  // namespace

// The cap applies before the random part is added, so the result can exceed it. Base 1 s, attempt
// 3 and random 128 give 1 s times 4, plus 4 s times 128/1024, which is 4.5 s. Attempt 7 would give
// 64 s, is held at 60 s, and with random 255 comes to about 74.9 s.
RealtimeDuration realtime_backoff(RealtimeDuration base, std::uint32_t attempt, unsigned random,
                                  RealtimeDuration cap) {
  if (base < RealtimeDuration::zero()) base = RealtimeDuration::zero();
  if (cap < RealtimeDuration::zero()) cap = RealtimeDuration::zero();
  // Attempts 0 and 1 both give shift 0, and 11 or more give shift 10, so the factor stays between
  // 1 and 1024.
  const std::uint32_t steps = std::clamp<std::uint32_t>(attempt, 1, 11) - 1;
  const RealtimeDuration::rep factor = RealtimeDuration::rep{1} << steps;
  RealtimeDuration::rep product;
  RealtimeDuration d = cap;
  // A product that overflows is treated like one above the cap, and d keeps the cap.
  if (!__builtin_mul_overflow(base.count(), factor, &product) && RealtimeDuration(product) <= cap)
    d = RealtimeDuration(product);
  const double seconds =
      std::chrono::duration<double>(d).count() * (std::min(random, 255u) / 1024.0);
  const auto extra = duration_cast<RealtimeDuration>(
      nanoseconds(static_cast<nanoseconds::rep>(std::llround(seconds * 1e9))));
  return saturating_add(d, extra);
}

RealtimeDuration realtime_backoff(RealtimeDuration base, std::uint32_t attempt,
                                  RealtimeDuration cap) {
  return realtime_backoff(base, attempt, random_byte(), cap);
}

RealtimeDuration realtime_activity_timeout(std::optional<std::uint64_t> seconds,
                                           const RealtimeTimings& timings) {
  // The default is returned as it is, without being held between floor and ceiling.
  if (!seconds) return timings.activity_default;
  const auto held = std::chrono::seconds(std::min(*seconds, kActivitySecondsMax));
  // With the default times, 5 s becomes 10 s, 30 s stays and 300 s becomes 120 s. std::clamp needs
  // its upper bound not to be below the lower one, so a ceiling set under the floor is raised to
  // the floor.
  return std::clamp<RealtimeDuration>(duration_cast<RealtimeDuration>(held), timings.activity_floor,
                                      std::max(timings.activity_floor, timings.activity_ceiling));
}

std::shared_ptr<net::ssl::context> realtime_tls_context() {
  // The static is initialised once, even with several threads calling. A null result is kept too,
  // so a failure lasts for the life of the process and connection_attempt refuses each time.
  static const std::shared_ptr<net::ssl::context> context =
      []() -> std::shared_ptr<net::ssl::context> {
    if (kRealtimeRootsCount == 0) return nullptr;
    try {
      auto made = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
      if (SSL_CTX_set_min_proto_version(made->native_handle(), TLS1_2_VERSION) != 1) return nullptr;
      made->set_verify_mode(net::ssl::verify_peer);
      made->add_certificate_authority(boost::asio::buffer(std::string_view(kRealtimeRootsPem)));
      return made;
    } catch (...) {
      return nullptr;
    }
  }();
  return context;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  auto parsed = boost::urls::parse_ipv4_address(host);
  return parsed && (parsed->to_uint() >> 24) == 127;
}

std::string realtime_version_text(std::string_view version) {
  std::string out;
  for (char c : version) {
    if (platform::text::is_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_')
      out.push_back(c);
  }
  return out;
}

std::optional<std::string> realtime_socket_address(const RealtimeConfig& config,
                                                   std::string_view version) {
  std::string_view base = platform::text::trim_space(config.wsUrl);
  while (base.ends_with('/')) base.remove_suffix(1);
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) return std::nullopt;
  const auto& url = *parsed;
  // A query or fragment in the base would swallow the path and parameters appended to it, so such
  // an address is rejected.
  if (!url.has_authority() || url.encoded_host().empty() || url.has_userinfo() || url.has_query() ||
      url.has_fragment())
    return std::nullopt;
  std::string host(url.encoded_host());
  // The encoded form of an IPv6 host has brackets and may be written in several ways; this yields
  // the plain short form that is_loopback_host compares with "::1".
  if (url.host_type() == boost::urls::host_type::ipv6) {
    host = url.host_ipv6_address().to_string();
  }
  const bool loopback = is_loopback_host(host);
  // Unencrypted "ws" is accepted only towards this machine; any other host needs "wss".
  if (!(url.scheme() == "wss" || (url.scheme() == "ws" && loopback))) return std::nullopt;
  if (config.key.empty() || !std::all_of(config.key.begin(), config.key.end(), key_char))
    return std::nullopt;
  // The version is cleaned because it enters the query unescaped: "1.2 beta" is sent as "1.2beta".
  return fmt::format("{}/app/{}?protocol={}&client={}&version={}&flash=false", base, config.key,
                     kProtocolVersion, kClientName, realtime_version_text(version));
}

boost::asio::awaitable<void> realtime_task(std::string version, RealtimeDuration backoff_base,
                                           std::shared_ptr<CloudClient> cloud, RealtimeLog log,
                                           std::shared_ptr<RealtimeSignals> signals,
                                           std::weak_ptr<RealtimeAgent> agent,
                                           RealtimeTimings timings) {
  const Context ctx{std::move(version), backoff_base,     std::move(cloud), std::move(log),
                    std::move(signals), std::move(agent), timings};
  const auto& t = ctx.timings;
  std::uint32_t attempt = 0;
  bool said_no_service = false;
  auto next_attempt = [&attempt] {
    // Stops at the maximum, since wrapping to 0 would bring the delay back to its shortest.
    if (attempt < std::numeric_limits<std::uint32_t>::max()) ++attempt;
  };

  // The agent is checked once per round, so a wait or connection under way finishes before the
  // task notices that the agent is gone.
  while (!ctx.agent.expired()) {
    auto user = co_await session_user_id(ctx.cloud);
    if (!user || !*user) {
      co_await ctx.signals->poke.wait_for(t.signed_out_wait);
      continue;
    }
    const std::string user_id = **user;

    // Read again before every connection, so a changed address or key is picked up without
    // restarting the program.
    auto library = co_await authorised_call<LibraryRealtime>(
        ctx.cloud, "GET", "v1/me/library", std::nullopt, &decode_library_realtime);
    if (!library) {
      if (library.error().is_signed_out()) continue;
      next_attempt();
      const auto d = realtime_backoff(ctx.backoff_base, attempt, t.backoff_cap);
      // For the log only: whole seconds, at least 1, so a delay of 0.4 s is not shown as 0. The
      // sleep below uses the exact value and is not cut short by either signal.
      const auto whole = std::max<std::int64_t>(1, duration_cast<std::chrono::seconds>(d).count());
      ctx.say(fmt::format("realtime: where to connect was not read ({}); trying again in {} s",
                          fmt_cloud_error(library.error()), whole));
      co_await platform::sleep_for(d);
      continue;
    }
    if (!library->realtime) {
      // Logged once per stretch without a service; the flag drops when a service appears, so a
      // later loss is logged again.
      if (!said_no_service) {
        ctx.say("realtime: this Quorvel has no realtime service; reading on a timer");
        said_no_service = true;
      }
      co_await ctx.signals->reset.wait_for(t.long_wait);
      continue;
    }
    said_no_service = false;
    const auto started_at = Clock::now();
    SessionEnd end = co_await connection_attempt(ctx, *library->realtime, user_id);

    // exchange lowers the flag and tells whether it was up, so the agent is poked only when a
    // confirmed subscription was lost, and finds the flag already down.
    if (ctx.signals->live.exchange(false)) ctx.poke_agent();
    // Must come before the switch: after attempt 5 and a session of three minutes, the count goes
    // to 0, next_attempt makes it 1 and the delay is back near the base.
    if (Clock::now() - started_at >= t.attempt_reset_after) attempt = 0;
    switch (end.kind) {
      // No wait here: the loop goes straight back to looking up the user.
      case SessionEnd::Kind::Restart:
        attempt = 0;
        break;
      case SessionEnd::Kind::Refused:
        ctx.say(fmt::format("realtime: {}; trying again in ten minutes", end.text));
        co_await ctx.signals->reset.wait_for(t.long_wait);
        break;
      case SessionEnd::Kind::Retry: {
        next_attempt();
        const auto d = realtime_backoff(ctx.backoff_base, attempt, t.backoff_cap);
        ctx.say(fmt::format("realtime: {}; connecting again in {} ms", end.text,
                            duration_cast<std::chrono::milliseconds>(d).count()));
        // A session reset ends the delay early, so a new sign-in need not sit out the old backoff.
        co_await ctx.signals->reset.wait_for(d);
        break;
      }
    }
  }
}

}  // namespace quorvel::cloud
