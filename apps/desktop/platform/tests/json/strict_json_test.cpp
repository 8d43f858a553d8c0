/*
 * Pins down the strict JSON layer, where a document is either read exactly as expected or refused
 * with a fixed error text. Text goes through parse_strict first, which settles syntax, depth and
 * repeated keys; StrictObject and StrictArray then read typed values out of the parsed document.
 * Failures travel as the error of a result, so the tests compare whole messages and changing the
 * wording breaks them. The last tests chain these steps the way a caller would, to show that one
 * error stops the whole read.
 */
#include "json/strict_json.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::platform::json {
namespace {

// One input with its exact expected error. The loops branch on a null error, so an empty string
// here would mean an empty message, not success.
struct ParseCase {
  const char* text;
  const char* error;  // nullptr: parses
};

// Repeats are judged within one object only, and an equal value does not excuse them. The message
// names the bare key without its path: the repeat inside "x" is reported as `id`.
TEST(ParseStrict, RefusesRepeatedKeysAtEveryLevel) {
  const ParseCase cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":1,"a":1})", "duplicate field `a`"},
      {R"({"x":{"id":"1","id":"2"}})", "duplicate field `id`"},
      {R"({"x":[{"k":1},{"k":2,"k":3}]})", "duplicate field `k`"},
      {R"([{"a":1},{"a":1}])", nullptr},  // same key in sibling objects
      {R"({"a":{"a":1}})", nullptr},      // same key at different levels
      {R"({"":1,"":2})", "duplicate field ``"},
      {R"({"ignored":1,"ignored":null,"id":"x"})", "duplicate field `ignored`"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

// The reader of a file that tolerates some repeats sees every member, in order, and is still
// held to the syntax and depth rules.
TEST(ParseKeepingRepeats, KeepsEveryMemberInOrder) {
  auto r = parse_keeping_repeats(R"({"a":1,"b":{"k":1,"k":2},"a":"x"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  std::vector<std::string> keys;
  for (const auto& member : r->get_ref<const Value::object_t&>()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
  // With both "a" members kept, find gives the first one, 1, while back gives the last, "x". A
  // caller that wants the later value has to walk the members itself.
  EXPECT_EQ(r->find("a")->get<int>(), 1);
  EXPECT_EQ(r->back(), "x");
  EXPECT_EQ((*r)["b"].get_ref<const Value::object_t&>().size(), 2u);
  EXPECT_EQ(parse_keeping_repeats(R"({"a":1} x)").error(),
            "trailing characters after the JSON value at byte 8");
  EXPECT_FALSE(parse_keeping_repeats(std::string(kMaxJsonDepth + 1, '[')).has_value());
}

TEST(ParseStrict, KeyInErrorCannotForgeALine) {
  auto r = parse_strict("{\"a\\nb\":1,\"a\\nb\":2}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "duplicate field `a\\u000ab`");
}

TEST(ParseStrict, SyntaxErrorsGiveOnlyAnOffset) {
  // Offsets count bytes from zero. In {"token":secret} the colon is byte 8, so the bad value
  // starts at 9. Input that ends early reports its own length, such as 6 for {"a":1, and an
  // out-of-range number reports its last byte, 4 for 1e400.
  const ParseCase cases[] = {
      {"", "unexpected end of JSON input at byte 0"},
      {"   ", "unexpected end of JSON input at byte 3"},
      {R"({"a":1)", "unexpected end of JSON input at byte 6"},
      {R"({"token":secret})", "invalid JSON at byte 9"},
      {R"([1,])", "invalid JSON at byte 3"},
      {R"({"a":1} x)", "trailing characters after the JSON value at byte 8"},
      {R"(1 2)", "trailing characters after the JSON value at byte 2"},
      {R"({"a":1}{"b":2})", "trailing characters after the JSON value at byte 7"},
      {"1e400", "number out of range at byte 4"},
      {"\"\xff\"", "invalid JSON at byte 1"},
      {R"({"a":1}   )", nullptr},
      {"\n\t {\"a\":[]}\r\n", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
      // The unquoted word in the token case must not be echoed, because a message may end up in a
      // log.
      EXPECT_EQ(r.error().find("secret"), std::string::npos);
    }
  }
}

TEST(ParseStrict, CapsNestingDepth) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // The limit itself is allowed and one level more is refused: 128 nested arrays parse, 129 do
  // not.
  EXPECT_TRUE(parse_strict(nested(kMaxJsonDepth, '[', ']')).has_value());
  auto deep = parse_strict(nested(kMaxJsonDepth + 1, '[', ']'));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "JSON nested deeper than 128 levels");

  std::string objects;
  // Builds {"a":{"a":...1...}} with 129 objects, which is otherwise valid JSON, so only the depth
  // can be the reason for refusal. Objects count towards the same limit as arrays.
  for (std::size_t i = 0; i < kMaxJsonDepth + 1; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxJsonDepth + 1, '}');
  EXPECT_FALSE(parse_strict(objects).has_value());

  // Far deeper than any stack could recurse: refused without trouble.
  EXPECT_FALSE(parse_strict(nested(1'000'000, '[', ']')).has_value());
}

TEST(ParseStrict, KeepsKeyOrderAndValues) {
  auto r = parse_strict(R"({"z":1,"a":[true,null,"s"],"m":{"k":-2.5}})");
  ASSERT_TRUE(r.has_value());
  // Dumping back to identical text shows that "z" still comes before "a" and that 1 did not turn
  // into 1.0.
  EXPECT_EQ(r->dump(), R"({"z":1,"a":[true,null,"s"],"m":{"k":-2.5}})");
}

struct IntCase {
  const char* text;
  std::optional<std::int64_t> value;  // none: refused
};

// How the number is written decides, not its value: 1e3 and 1.0 are whole numbers but are refused,
// and -0 is accepted while -0.0 is not. The range cases sit on each side of the signed limits, and
// also around the unsigned limit, where a parser may switch to floating point.
TEST(StrictObject, ReadsOnlyJsonIntegersWithinSigned64Bits) {
  const IntCase cases[] = {
      {"1", 1},
      {"0", 0},
      {"-0", 0},
      {"-42", -42},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1.5e12", std::nullopt},
      {"-0.0", std::nullopt},
      {"\"1\"", std::nullopt},
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    // The document itself must parse in each case, even with 18446744073709551616, so that a
    // refusal can only come from required_i64.
    auto doc = parse_strict(std::string(R"({"n":)") + c.text + "}");
    ASSERT_TRUE(doc.has_value()) << c.text;
    auto n = StrictObject::from(*doc)->required_i64("n");
    if (c.value) {
      ASSERT_TRUE(n.has_value()) << c.text << ": " << n.error();
      EXPECT_EQ(*n, *c.value);
    } else {
      ASSERT_FALSE(n.has_value()) << c.text;
      EXPECT_NE(n.error().find("expected a signed 64-bit integer at `n`"), std::string::npos)
          << n.error();
    }
  }
}

TEST(StrictObject, IntegerErrorTexts) {
  // An integer that is too large is an "invalid value", since its kind is right. A fraction or a
  // string is an "invalid type".
  auto doc = parse_strict(R"({"big":9223372036854775808,"frac":1.5,"s":"7"})");
  ASSERT_TRUE(doc.has_value());
  auto obj = *StrictObject::from(*doc);
  EXPECT_EQ(obj.required_i64("big").error(),
            "invalid value: integer out of range, expected a signed 64-bit integer at `big`");
  EXPECT_EQ(obj.required_i64("frac").error(),
            "invalid type: floating point number, expected a signed 64-bit integer at `frac`");
  EXPECT_EQ(obj.required_i64("s").error(),
            "invalid type: string, expected a signed 64-bit integer at `s`");
}

TEST(StrictObject, NumbersReadAnyJsonNumber) {
  auto doc = parse_strict(R"({"a":1,"b":-2.5,"c":1e3,"d":18446744073709551615,"e":"1"})");
  ASSERT_TRUE(doc.has_value());
  auto obj = *StrictObject::from(*doc);
  EXPECT_EQ(*obj.required_number("a"), 1.0);
  EXPECT_EQ(*obj.required_number("b"), -2.5);
  EXPECT_EQ(*obj.required_number("c"), 1000.0);
  // A double cannot hold 2^64 - 1 exactly. The literal and the parsed value both round to 2^64, so
  // they still compare equal.
  EXPECT_EQ(*obj.required_number("d"), 18446744073709551615.0);
  EXPECT_EQ(obj.required_number("e").error(), "invalid type: string, expected a number at `e`");
  // The star unwraps the result, leaving the optional: a missing key is a success that holds no
  // value.
  EXPECT_EQ(*obj.optional_number("none"), std::nullopt);
}

// How each reader treats a present value, null and absence.
TEST(StrictObject, NullOnlyWhereOptional) {
  // Required readers refuse null and absence with different messages, and optional readers turn
  // both into an empty optional. Readers with a default, bool_or and array_or_empty, apply it to
  // absence alone and still refuse null.
  auto doc = parse_strict(R"({"s":"x","n":null,"b":false,"i":3,"o":{},"a":[1]})");
  ASSERT_TRUE(doc.has_value());
  auto obj = *StrictObject::from(*doc);

  EXPECT_EQ(*obj.required_string("s"), "x");
  EXPECT_EQ(obj.required_string("n").error(), "invalid type: null, expected a string at `n`");
  EXPECT_EQ(obj.required_string("missing").error(), "missing field `missing`");
  EXPECT_EQ(*obj.optional_string("s"), "x");
  EXPECT_EQ(*obj.optional_string("n"), std::nullopt);
  EXPECT_EQ(*obj.optional_string("missing"), std::nullopt);
  // Optional does not mean lenient: a present value of the wrong kind is an error, not an empty
  // result.
  EXPECT_EQ(obj.optional_string("i").error(), "invalid type: integer, expected a string at `i`");

  EXPECT_EQ(obj.required_i64("n").error(),
            "invalid type: null, expected a signed 64-bit integer at `n`");
  EXPECT_EQ(*obj.optional_i64("n"), std::nullopt);
  EXPECT_EQ(*obj.optional_i64("i"), 3);

  EXPECT_EQ(*obj.required_bool("b"), false);
  EXPECT_EQ(obj.required_bool("n").error(), "invalid type: null, expected a boolean at `n`");
  EXPECT_EQ(obj.required_bool("i").error(), "invalid type: integer, expected a boolean at `i`");
  EXPECT_EQ(*obj.optional_bool("n"), std::nullopt);
  EXPECT_EQ(*obj.bool_or("missing", true), true);
  // A stored false must win over the default of true, so presence is tested and not truth.
  EXPECT_EQ(*obj.bool_or("b", true), false);
  EXPECT_EQ(obj.bool_or("n", true).error(), "invalid type: null, expected a boolean at `n`");

  EXPECT_TRUE(obj.required_object("o").has_value());
  EXPECT_EQ(obj.required_object("n").error(), "invalid type: null, expected an object at `n`");
  EXPECT_EQ(obj.required_object("a").error(), "invalid type: array, expected an object at `a`");
  // The arrow reaches through the result to the optional inside it. A null gives a successful
  // result with an empty optional.
  EXPECT_FALSE(obj.optional_object("n")->has_value());
  EXPECT_TRUE(obj.optional_object("o")->has_value());

  EXPECT_EQ(obj.required_array("a")->size(), 1u);
  EXPECT_EQ(obj.required_array("missing").error(), "missing field `missing`");
  EXPECT_FALSE(obj.optional_array("n")->has_value());
  EXPECT_TRUE(obj.array_or_empty("missing")->empty());
  EXPECT_EQ(obj.array_or_empty("n").error(), "invalid type: null, expected an array at `n`");
  EXPECT_EQ(obj.array_or_empty("o").error(), "invalid type: object, expected an array at `o`");

  // required_value asks only that the key exists, so an explicit null is handed over where the
  // typed readers refuse it.
  EXPECT_TRUE((*obj.required_value("n"))->is_null());
  EXPECT_EQ(obj.required_value("missing").error(), "missing field `missing`");
}

TEST(StrictObject, ErrorsNeverQuoteValues) {
  auto doc = parse_strict(R"({"t":"tok-secret","n":12345.5})");
  ASSERT_TRUE(doc.has_value());
  auto obj = *StrictObject::from(*doc);
  // Each reader is given a value of the wrong kind, so all four calls fail and each has a message
  // to search.
  for (const auto& e : {obj.required_i64("t").error(), obj.required_bool("t").error(),
                        obj.required_string("n").error(), obj.required_i64("n").error()}) {
    EXPECT_EQ(e.find("secret"), std::string::npos) << e;
    EXPECT_EQ(e.find("12345"), std::string::npos) << e;
  }
}

TEST(StrictObject, FromRefusesOtherKinds) {
  // The value read here is the whole document and has no key, so these messages end without the
  // "at" part that field errors carry.
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "invalid type: array, expected an object"},
      {"null", "invalid type: null, expected an object"},
      {"\"x\"", "invalid type: string, expected an object"},
      {"1", "invalid type: integer, expected an object"},
  };
  for (const auto& [text, error] : cases) {
    auto doc = parse_strict(text);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(StrictObject::from(*doc).error(), error);
  }
}

// A record as later code reads one: one bad element fails the whole answer.
struct Game {
  std::string id;
  // Empty for both an absent "buildId" and an explicit null; the two cannot be told apart
  // afterwards.
  std::optional<std::string> build;
  std::int64_t size;
};

// Reads the fields in a fixed order and returns the first error, so an element with several faults
// reports only the earliest. An element {"size":2} therefore fails on `id`.
Result<Game> read_game(const StrictObject& o) {
  auto id = o.required_string("id");
  if (!id) return std::unexpected(id.error());
  auto build = o.optional_string("buildId");
  if (!build) return std::unexpected(build.error());
  auto size = o.required_i64("size");
  if (!size) return std::unexpected(size.error());
  // *build is still an optional: the star removes only the result around it, so no check for a
  // value is needed here.
  return Game{*id, *build, *size};
}

// Each stage runs only if the one before it succeeded, and its error is passed up unchanged: text
// to document, document to object, object to array, array to games. A missing "games" gives an
// empty list, while a null one is an error.
Result<std::vector<Game>> read_games(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  auto root = StrictObject::from(*doc);
  if (!root) return std::unexpected(root.error());
  auto games = root->array_or_empty("games");
  if (!games) return std::unexpected(games.error());
  return games->map_objects(read_game);
}

TEST(StrictArray, OneBadElementFailsTheWholeList) {
  // Unknown members such as "extra" and "other" are ignored, so a sender can add fields without
  // breaking this reader.
  auto ok = read_games(R"({"games":[{"id":"a","size":1,"extra":[1,2]},
                                    {"id":"b","buildId":null,"size":2}],"other":{}})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].id, "b");
  EXPECT_EQ((*ok)[1].build, std::nullopt);

  // The first element is good, but no partial list is returned. The message does not say which
  // element failed.
  EXPECT_EQ(read_games(R"({"games":[{"id":"a","size":1},{"size":2}]})").error(),
            "missing field `id`");
  EXPECT_EQ(read_games(R"({"games":[{"id":"a","size":1},"x"]})").error(),
            "invalid type: string, expected an object");
  EXPECT_EQ(read_games(R"({"games":[{"id":"a","size":1.0}]})").error(),
            "invalid type: floating point number, expected a signed 64-bit integer at `size`");
  // Nothing reads "x", yet its repeated key still fails the list, because parse_strict checks the
  // entire document before any field is looked at.
  EXPECT_EQ(read_games(R"({"games":[{"id":"a","size":1,"x":{"q":1,"q":2}}]})").error(),
            "duplicate field `q`");
  EXPECT_TRUE(read_games("{}")->empty());
}

TEST(StrictArray, MapsPlainElements) {
  auto doc = parse_strict(R"(["a","b",null])");
  ASSERT_TRUE(doc.has_value());
  auto items = *StrictArray::from(*doc);
  // Unlike map_objects, map passes each raw value to the callback, which must check the kind
  // itself. Here read_string refuses the third element, and its error becomes the result of the
  // whole call.
  auto strings = items.map([](const Value& v) { return read_string(v); });
  EXPECT_EQ(strings.error(), "invalid type: null, expected a string");
}

}  // namespace
}  // namespace quorvel::platform::json
