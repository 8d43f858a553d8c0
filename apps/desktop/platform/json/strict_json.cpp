/*
 * Turns text into a document and reads typed fields out of it, with failures returned as error
 * texts. Both public parsers share parse_document and differ only in what happens to a repeated
 * key. StrictObject and StrictArray are bare pointers into the document, so it must also stay in
 * place while they are used. A typed field read looks the key up with find, settles absence and
 * null, then hands the member to a reader that checks its kind.
 */
#include "json/strict_json.hpp"

#include <limits>

#include <fmt/format.h>

#include "json/dom_builder.hpp"

namespace quorvel::platform::json {

namespace detail {

std::string printable_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  // The bytes must be unsigned: as signed chars, those from 0x80 up would be negative, pass the
  // test below 0x20 and be escaped too.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace detail

namespace {

Result<Value> parse_document(std::string_view text, detail::Duplicates duplicates) {
  Value root;
  detail::DomBuilder<Value> builder(root, kMaxJsonDepth, duplicates);
  try {
    if (!detail::build_dom(text, builder)) {
      // The builder's own error is preferred; the fixed text ensures that a failure never carries
      // an empty message.
      return std::unexpected(builder.error().empty() ? std::string("invalid JSON")
                                                     : builder.error());
    }
  } catch (const std::exception&) {
    // Only allocation failures get here; their texts never hold input.
    return std::unexpected(std::string("JSON could not be read"));
  }
  return root;
}

}  // namespace

Result<Value> parse_strict(std::string_view text) {
  return parse_document(text, detail::Duplicates::Refuse);
}

Result<Value> parse_keeping_repeats(std::string_view text) {
  return parse_document(text, detail::Duplicates::Keep);
}

std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", detail::printable_key(key));
}

std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", detail::printable_key(key));
}

std::string_view kind_name(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    // The library stores integers in a signed or an unsigned kind; error texts make no difference
    // between them.
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "integer";
    case Value::value_t::number_float:
      return "floating point number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    // Left for the library's binary and discarded kinds, which are not JSON types.
    default:
      return "unknown value";
  }
}

namespace {

// The leading space belongs to the result, so callers append it directly and an empty key leaves
// no trailing blank.
std::string at_key(std::string_view key) {
  return key.empty() ? std::string() : fmt::format(" at `{}`", detail::printable_key(key));
}

}  // namespace

// An array found under `port` where a string is wanted gives "invalid type: array, expected a
// string at `port`".
std::string invalid_type(const Value& found, std::string_view expected, std::string_view key) {
  return fmt::format("invalid type: {}, expected {}{}", kind_name(found), expected, at_key(key));
}

Result<std::string> read_string(const Value& value, std::string_view key) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string", key));
  return value.get_ref<const std::string&>();
}

Result<std::int64_t> read_i64(const Value& value, std::string_view key) {
  constexpr std::string_view expected = "a signed 64-bit integer";
  // Unsigned values must be tested first, because is_number_integer() is true for them as well and
  // get<std::int64_t>() would convert without a range check.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // The largest accepted value is 9223372036854775807; 9223372036854775808 is refused here,
    // where the cast would turn it negative.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(
          fmt::format("invalid value: integer out of range, expected {}{}", expected, at_key(key)));
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // A fraction, an exponent or a negative integer below the range all arrive as floats.
  return std::unexpected(invalid_type(value, expected, key));
}

// Integers are converted too, so those beyond 2^53 may be rounded: 9007199254740993 is read as
// 9007199254740992.
Result<double> read_number(const Value& value, std::string_view key) {
  if (!value.is_number()) return std::unexpected(invalid_type(value, "a number", key));
  return value.get<double>();
}

Result<bool> read_bool(const Value& value, std::string_view key) {
  if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean", key));
  return value.get<bool>();
}

Result<StrictArray> StrictArray::from(const Value& value, std::string_view key) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "an array", key));
  return StrictArray(&value);
}

// The kind check here is what lets find() take the object's members without testing again.
Result<StrictObject> StrictObject::from(const Value& value, std::string_view key) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "an object", key));
  return StrictObject(&value);
}

// Scans the members in document order, so the cost grows with the size of the object. The pointer
// returned leads into the document, not to a copy.
const Value* StrictObject::find(std::string_view key) const {
  for (const auto& [name, member] : object_->get_ref<const Value::object_t&>()) {
    if (name == key) return &member;
  }
  return nullptr;
}

// Null gets no special treatment here: it goes to the reader, whose kind check refuses it.
template <class T, class Read>
Result<T> StrictObject::required_field(std::string_view key, Read read) const {
  const Value* member = find(key);
  if (member == nullptr) return std::unexpected(missing_field(key));
  return read(*member, key);
}

// Only absence and null give none. A member of the wrong kind is still an error, so the string "5"
// read by optional_i64 fails instead of counting as absent.
template <class T, class Read>
Result<std::optional<T>> StrictObject::optional_field(std::string_view key, Read read) const {
  const Value* member = find(key);
  if (member == nullptr || member->is_null()) return std::optional<T>();
  auto value = read(*member, key);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

// The value type is spelled out in these calls because it cannot be deduced from the reader.
Result<std::string> StrictObject::required_string(std::string_view key) const {
  return required_field<std::string>(key, read_string);
}

Result<std::optional<std::string>> StrictObject::optional_string(std::string_view key) const {
  return optional_field<std::string>(key, read_string);
}

Result<std::int64_t> StrictObject::required_i64(std::string_view key) const {
  return required_field<std::int64_t>(key, read_i64);
}

Result<std::optional<std::int64_t>> StrictObject::optional_i64(std::string_view key) const {
  return optional_field<std::int64_t>(key, read_i64);
}

Result<double> StrictObject::required_number(std::string_view key) const {
  return required_field<double>(key, read_number);
}

Result<std::optional<double>> StrictObject::optional_number(std::string_view key) const {
  return optional_field<double>(key, read_number);
}

Result<bool> StrictObject::required_bool(std::string_view key) const {
  return required_field<bool>(key, read_bool);
}

Result<std::optional<bool>> StrictObject::optional_bool(std::string_view key) const {
  return optional_field<bool>(key, read_bool);
}

// Not built on optional_bool, which would let null pass as absent and so yield the fallback.
Result<bool> StrictObject::bool_or(std::string_view key, bool fallback) const {
  const Value* member = find(key);
  if (member == nullptr) return fallback;
  return read_bool(*member, key);
}

// The lambda is needed because from() is overloaded with a deleted version for temporaries, so its
// bare name could not be deduced as Read.
Result<StrictObject> StrictObject::required_object(std::string_view key) const {
  return required_field<StrictObject>(
      key, [](const Value& v, std::string_view k) { return StrictObject::from(v, k); });
}

Result<std::optional<StrictObject>> StrictObject::optional_object(std::string_view key) const {
  return optional_field<StrictObject>(
      key, [](const Value& v, std::string_view k) { return StrictObject::from(v, k); });
}

Result<StrictArray> StrictObject::required_array(std::string_view key) const {
  return required_field<StrictArray>(
      key, [](const Value& v, std::string_view k) { return StrictArray::from(v, k); });
}

Result<std::optional<StrictArray>> StrictObject::optional_array(std::string_view key) const {
  return optional_field<StrictArray>(
      key, [](const Value& v, std::string_view k) { return StrictArray::from(v, k); });
}

Result<StrictArray> StrictObject::array_or_empty(std::string_view key) const {
  const Value* member = find(key);
  // The default view holds no array: size() is 0 and map() gives an empty vector, but it must not
  // be indexed.
  if (member == nullptr) return StrictArray();
  return StrictArray::from(*member, key);
}

// On success the pointer is never nullptr; a JSON null arrives as a pointer to a null Value, which
// the caller has to test for itself.
Result<const Value*> StrictObject::required_value(std::string_view key) const {
  const Value* member = find(key);
  if (member == nullptr) return std::unexpected(missing_field(key));
  return member;
}

}  // namespace quorvel::platform::json
