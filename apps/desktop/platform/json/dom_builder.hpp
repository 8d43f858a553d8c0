#pragma once

// SAX handler that builds a document for parse_strict() and parse_json_object(). Internal.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvel::platform::json::detail {

// Renders a key for an error text; control characters are escaped so a key cannot forge log lines.
std::string printable_key(std::string_view key);

// Keep: every member stays, in order, a repeated key beside the first (ordered documents only).
enum class Duplicates { Refuse, LastWins, Keep };

template <class Json>
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  DomBuilder(Json& root, std::size_t max_depth, Duplicates duplicates)
      : root_(root), max_depth_(max_depth), duplicates_(duplicates) {}

  const std::string& error() const { return error_; }

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(std::int64_t v) override { return put(v); }
  bool number_unsigned(std::uint64_t v) override { return put(v); }
  bool number_float(double v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Json& object = *stack_.back();
    if (duplicates_ == Duplicates::Refuse) {
      if (!keys_.back().insert(k).second) {
        return fail(fmt::format("duplicate field `{}`", printable_key(k)));
      }
    }
    auto& members = object.template get_ref<typename Json::object_t&>();
    if constexpr (std::is_same_v<typename Json::object_t, nlohmann::ordered_json::object_t>) {
      if (duplicates_ != Duplicates::LastWins) {
        // The key is new, or a repeat to keep: append without the map's linear search.
        members.Container::emplace_back(std::move(k), nullptr);
        slot_ = &members.Container::back().second;
        return true;
      }
    }
    slot_ = &members[std::move(k)];  // a repeated key keeps the last value
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // nlohmann's own texts quote the input: keep only the offset.
    const std::size_t offset = position > 0 ? position - 1 : 0;
    if (ex.id == 406) {
      error_ = fmt::format("number out of range at byte {}", offset);
    } else if (complete_) {
      error_ = fmt::format("trailing characters after the JSON value at byte {}", offset);
    } else if (position > input_size_) {
      error_ = fmt::format("unexpected end of JSON input at byte {}", input_size_);
    } else {
      error_ = fmt::format("invalid JSON at byte {}", offset);
    }
    return false;
  }

  void set_input_size(std::size_t n) { input_size_ = n; }

 private:
  template <class V>
  bool put(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      complete_ = true;
    } else if (stack_.back()->is_array()) {
      stack_.back()->template get_ref<typename Json::array_t&>().emplace_back(std::forward<V>(v));
    } else {
      *slot_ = Json(std::forward<V>(v));
    }
    return true;
  }

  bool open(Json&& container) {
    if (stack_.size() >= max_depth_) {
      return fail(fmt::format("JSON nested deeper than {} levels", max_depth_));
    }
    Json* placed;
    if (stack_.empty()) {
      root_ = std::move(container);
      placed = &root_;
    } else if (stack_.back()->is_array()) {
      auto& items = stack_.back()->template get_ref<typename Json::array_t&>();
      items.emplace_back(std::move(container));
      placed = &items.back();
    } else {
      *slot_ = std::move(container);
      placed = slot_;
    }
    stack_.push_back(placed);
    if (placed->is_object() && duplicates_ == Duplicates::Refuse) keys_.emplace_back();
    return true;
  }

  bool close() {
    if (stack_.back()->is_object() && duplicates_ == Duplicates::Refuse) keys_.pop_back();
    stack_.pop_back();
    if (stack_.empty()) complete_ = true;
    return true;
  }

  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  Json& root_;
  std::size_t max_depth_;
  Duplicates duplicates_;
  std::vector<Json*> stack_;
  std::vector<std::unordered_set<string_t>> keys_;
  Json* slot_ = nullptr;
  bool complete_ = false;
  std::size_t input_size_ = 0;
  std::string error_;
};

// Runs the builder over text; true when the whole text is one valid value.
template <class Json>
bool build_dom(std::string_view text, DomBuilder<Json>& builder) {
  builder.set_input_size(text.size());
  return Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
}

}  // namespace quorvel::platform::json::detail
