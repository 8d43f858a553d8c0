#pragma once

// Strict reading of records from peers' JSON answers.
//
// parse_strict() builds a document and refuses, anywhere in it, a key given twice in one object,
// nesting deeper than kMaxJsonDepth and anything but whitespace after the value. StrictObject then
// reads a record's fields: keys a record does not ask for are ignored, a missing required key fails
// with "missing field `k`", null is accepted only by the optional readers, integers must be JSON
// integers within the signed 64-bit range. No error text quotes a value from the input.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::platform::json {

using Value = nlohmann::ordered_json;

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses one JSON value. Errors: "duplicate field `k`", "JSON nested deeper than 128 levels",
// or a syntax error that gives only a byte offset (e.g. "invalid JSON at byte 12").
Result<Value> parse_strict(std::string_view text);
// As parse_strict, except that a key given twice in one object is no fault: every member is kept
// in order (StrictObject::find and Value::find answer the first), for a reader that decides
// which repeats matter.
Result<Value> parse_keeping_repeats(std::string_view text);

// Texts for field errors, shared with callers that read values by hand.
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// e.g. "invalid type: null, expected a string" plus " at `k`" when a key is given.
std::string invalid_type(const Value& found, std::string_view expected, std::string_view key = {});
// The kind of a value as error texts name it ("null", "string", "floating point number", ...).
std::string_view kind_name(const Value& value);

// Readers of single values; the error text carries the key when one is given.
Result<std::string> read_string(const Value& value, std::string_view key = {});
Result<std::int64_t> read_i64(const Value& value, std::string_view key = {});
Result<double> read_number(const Value& value, std::string_view key = {});
Result<bool> read_bool(const Value& value, std::string_view key = {});

class StrictObject;

// A view of a JSON array inside a document; an empty view stands for an absent list.
class StrictArray {
 public:
  StrictArray() = default;
  static Result<StrictArray> from(const Value& value, std::string_view key = {});
  static Result<StrictArray> from(const Value&& value, std::string_view key = {}) = delete;

  std::size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  const Value& operator[](std::size_t i) const { return (*items_)[i]; }

  // Reads every element with read(const Value&) -> Result<T>; the first failure fails all.
  template <class F>
  auto map(F&& read) const
      -> Result<std::vector<typename std::invoke_result_t<F&, const Value&>::value_type>> {
    using T = typename std::invoke_result_t<F&, const Value&>::value_type;
    std::vector<T> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) {
      auto item = read((*items_)[i]);
      if (!item) return std::unexpected(std::move(item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  }

  // Like map, for arrays of records: read(const StrictObject&) -> Result<T>.
  template <class F>
  auto map_objects(F&& read) const
      -> Result<std::vector<typename std::invoke_result_t<F&, const StrictObject&>::value_type>>;

 private:
  explicit StrictArray(const Value* items) : items_(items) {}
  const Value* items_ = nullptr;
};

// A view of a JSON object inside a document (the document must outlive it).
class StrictObject {
 public:
  static Result<StrictObject> from(const Value& value, std::string_view key = {});
  static Result<StrictObject> from(const Value&& value, std::string_view key = {}) = delete;

  const Value& value() const { return *object_; }
  // The member named key, or nullptr when absent.
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // required_*: absent fails with "missing field `k`", null fails as an invalid type.
  // optional_*: absent and null both give none.
  Result<std::string> required_string(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::int64_t> required_i64(std::string_view key) const;
  Result<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
  // Any JSON number, as a double.
  Result<double> required_number(std::string_view key) const;
  Result<std::optional<double>> optional_number(std::string_view key) const;
  Result<bool> required_bool(std::string_view key) const;
  Result<std::optional<bool>> optional_bool(std::string_view key) const;
  // Absent gives the fallback; null is refused.
  Result<bool> bool_or(std::string_view key, bool fallback) const;
  Result<StrictObject> required_object(std::string_view key) const;
  Result<std::optional<StrictObject>> optional_object(std::string_view key) const;
  Result<StrictArray> required_array(std::string_view key) const;
  Result<std::optional<StrictArray>> optional_array(std::string_view key) const;
  // Absent gives the empty list; null is refused.
  Result<StrictArray> array_or_empty(std::string_view key) const;
  // Any value, null included; absent fails with "missing field `k`".
  Result<const Value*> required_value(std::string_view key) const;

 private:
  explicit StrictObject(const Value* object) : object_(object) {}
  template <class T, class Read>
  Result<std::optional<T>> optional_field(std::string_view key, Read read) const;
  template <class T, class Read>
  Result<T> required_field(std::string_view key, Read read) const;
  const Value* object_;
};

template <class F>
auto StrictArray::map_objects(F&& read) const
    -> Result<std::vector<typename std::invoke_result_t<F&, const StrictObject&>::value_type>> {
  return map([&read](const Value& item) -> std::invoke_result_t<F&, const StrictObject&> {
    auto object = StrictObject::from(item);
    if (!object) return std::unexpected(std::move(object.error()));
    return read(*object);
  });
}

}  // namespace quorvel::platform::json
