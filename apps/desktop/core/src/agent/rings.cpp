/*
 * Turns the cloud's JSON for asks into UpdateRing records. One field reader serves both a single
 * ask and the list answer, so the two accept the same shape. Required fields are read one by one
 * and the first that cannot be read ends the reading with its error, while the purpose is the one
 * lenient field.
 */
#include "agent/rings.hpp"

#include "cloud/record_read.hpp"

namespace quorvel::agent {

namespace sj = platform::json;

AskPurpose ask_purpose_of(const sj::Value& value) {
  // The type is tested before the string reference is taken, so a number or null becomes `other`
  // instead of an error.
  if (value.is_string()) {
    const auto& word = value.get_ref<const std::string&>();
    if (word == "update") return AskPurpose::update;
    if (word == "feedback") return AskPurpose::feedback;
  }
  return AskPurpose::other;
}

sj::Result<UpdateRing> read_update_ring(const sj::StrictObject& object) {
  UpdateRing ring;
  READ_OR_FAIL(ask, object.required_string("ask"));
  ring.ask = std::move(ask);
  // An absent purpose keeps the record's default, update, while one that is present but unknown
  // becomes `other`. An ask of a new kind therefore still reads and does not spoil the list around
  // it.
  if (const sj::Value* purpose = object.find("purpose")) ring.purpose = ask_purpose_of(*purpose);
  READ_OR_FAIL(app_id, object.required_string("appId"));
  ring.appId = std::move(app_id);
  READ_OR_FAIL(package, object.required_string("packageName"));
  ring.packageName = std::move(package);
  READ_OR_FAIL(code, object.required_string("code"));
  ring.code = std::move(code);
  READ_OR_FAIL(vantles, object.required_array("vantles"));
  READ_OR_FAIL(ids,
               vantles.map([](const sj::Value& id) { return sj::read_string(id, "vantles"); }));
  ring.vantles = std::move(ids);
  READ_OR_FAIL(until, object.required_i64("until"));
  ring.until = until;
  return ring;
}

sj::Result<UpdateRing> decode_update_ring(std::string_view text) {
  return cloud::decode_object<UpdateRing>(text, &read_update_ring);
}

sj::Result<Items> decode_ask_items(std::string_view text) {
  return cloud::decode_object<Items>(text, [](const sj::StrictObject& object) -> sj::Result<Items> {
    READ_OR_FAIL(list, object.required_array("items"));
    READ_OR_FAIL(items, list.map_objects(&read_update_ring));
    return Items{std::move(items)};
  });
}

}  // namespace quorvel::agent
