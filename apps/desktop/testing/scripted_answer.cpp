/*
 * Builds answers as plain values; nothing is sent or timed here. Each factory starts from the
 * defaults (Respond, status 200, no delay) and sets just the fields its kind needs, with json(),
 * text() and redirect() going through respond(). The result can be adjusted further with after()
 * and then_drop_next().
 */
#include "scripted_answer.hpp"

namespace quorvel::testing {

ScriptedAnswer ScriptedAnswer::respond(unsigned status, std::string body, Headers headers) {
  ScriptedAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}

ScriptedAnswer ScriptedAnswer::json(unsigned status, std::string body) {
  // Passes no headers, which leaves the Content-Type to the default for non-empty bodies.
  return respond(status, std::move(body));
}

ScriptedAnswer ScriptedAnswer::text(unsigned status, std::string body) {
  return respond(status, std::move(body), {{"Content-Type", "text/plain; charset=utf-8"}});
}

ScriptedAnswer ScriptedAnswer::redirect(unsigned status, std::string location) {
  return respond(status, {}, {{"Location", std::move(location)}});
}

ScriptedAnswer ScriptedAnswer::default_after(std::chrono::milliseconds delay) {
  ScriptedAnswer a;
  a.kind = Kind::Default;
  a.delay = delay;
  return a;
}

ScriptedAnswer ScriptedAnswer::stall() {
  ScriptedAnswer a;
  a.kind = Kind::Stall;
  return a;
}

ScriptedAnswer ScriptedAnswer::stall_unread() {
  ScriptedAnswer a;
  a.kind = Kind::StallUnread;
  return a;
}

ScriptedAnswer ScriptedAnswer::stall_in_body(std::string body) {
  ScriptedAnswer a;
  // partial_bytes stays 0 here, which selects half the body; a caller wanting another split sets
  // it on the result.
  a.kind = Kind::StallInBody;
  a.body = std::move(body);
  return a;
}

ScriptedAnswer ScriptedAnswer::mid_body_close(unsigned status, std::string body,
                                              std::size_t partial) {
  ScriptedAnswer a;
  a.kind = Kind::MidBodyClose;
  a.status = status;
  a.body = std::move(body);
  a.partial_bytes = partial;
  return a;
}

ScriptedAnswer ScriptedAnswer::reset() {
  ScriptedAnswer a;
  a.kind = Kind::Reset;
  return a;
}

ScriptedAnswer ScriptedAnswer::file(std::string path) {
  ScriptedAnswer a;
  a.kind = Kind::File;
  // For this kind body carries the path, not the content.
  a.body = std::move(path);
  a.headers.emplace_back("Content-Type", "application/octet-stream");
  return a;
}

ScriptedAnswer ScriptedAnswer::close_no_answer() {
  ScriptedAnswer a;
  a.kind = Kind::CloseNoAnswer;
  return a;
}

}  // namespace quorvel::testing
