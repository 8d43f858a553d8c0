/*
 * Checks how a list of known Vantles is turned into JSON text and back, how an entry is looked up
 * in it and how a probe's answer updates one. The text form is fixed to the byte, and the tests
 * pair serialize_known_vantles with parse_known_vantles so that a written list reads back equal.
 * Parsing yields an optional: no value means the text was refused, while a value may still be a
 * list with no entries. The lookup, refresh and error tests work on values in memory and need no
 * file.
 */
#include <gtest/gtest.h>

#include "vantle/known.hpp"

namespace quorvel::vantle {
namespace {

const std::string kFp(64, 'a');

// The first entry has its members filled and the second has only a fingerprint, so the expected
// text shows that absent members are written as null instead of being left out. Serializing the
// parsed list again must give the same text, which guards against a read that loses or reorders
// something.
TEST(KnownFile, WritesTheExactFormAndReadsItBack) {
  std::vector<KnownVantle> list{
      KnownVantle{kFp, "Den", "VT-100", "VantleOS 3", "192.168.0.189:8843", 1700000000123,
                  "01HZX3YV5Q2W7M8N9P0R1S2T3V"},
      KnownVantle{std::string(64, 'b')},
  };
  const std::string text = serialize_known_vantles(list);
  EXPECT_EQ(text,
            "{\n"
            "  \"vantles\": [\n"
            "    {\n"
            "      \"fingerprint\": \"" +
                kFp +
                "\",\n"
                "      \"name\": \"Den\",\n"
                "      \"model\": \"VT-100\",\n"
                "      \"os\": \"VantleOS 3\",\n"
                "      \"address\": \"192.168.0.189:8843\",\n"
                "      \"seenAt\": 1700000000123,\n"
                "      \"vantleId\": \"01HZX3YV5Q2W7M8N9P0R1S2T3V\"\n"
                "    },\n"
                "    {\n"
                "      \"fingerprint\": \"" +
                std::string(64, 'b') +
                "\",\n"
                "      \"name\": null,\n"
                "      \"model\": null,\n"
                "      \"os\": null,\n"
                "      \"address\": null,\n"
                "      \"seenAt\": null,\n"
                "      \"vantleId\": null\n"
                "    }\n"
                "  ]\n"
                "}");
  auto back = parse_known_vantles(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
  EXPECT_EQ(serialize_known_vantles(*back), text);
  // An empty list keeps its brackets on one line, unlike a filled one, which puts each entry on
  // lines of its own.
  EXPECT_EQ(serialize_known_vantles({}), "{\n  \"vantles\": []\n}");
}

TEST(KnownFile, EveryFaultReadsAsEmpty) {
  const std::string fp = "\"fingerprint\":\"" + kFp + "\"";
  const char* good_tail = "";
  (void)good_tail;
  // `reads` tells whether the parse gives a list at all, and `entries` how long that list is. A
  // missing "vantles" key still reads, with 0 entries, whereas an empty file does not read.
  struct Case {
    const char* what;
    std::string text;
    bool reads;
    std::size_t entries = 0;
  };
  // One bad entry refuses the whole text, even after a good one. The seenAt limit is that of an
  // unsigned 64-bit number: 18446744073709551615 reads and one more does not. A repeated key is
  // refused if it is one the format knows, even when one of the two values is null; repeats of
  // unknown keys are skipped, nested ones too.
  const Case cases[] = {
      {"extra keys are skipped", "{\"x\":1,\"vantles\":[{" + fp + ",\"extra\":[1]}]}", true, 1},
      {"keys in any order, blanks anywhere",
       " {\n\"vantles\" : [ { \"seenAt\" : 5 , " + fp + " } ] } ", true, 1},
      {"missing vantles key", "{\"other\":[]}", true, 0},
      {"null optional fields", "{\"vantles\":[{" + fp + ",\"name\":null,\"seenAt\":null}]}", true,
       1},
      {"largest seenAt", "{\"vantles\":[{" + fp + ",\"seenAt\":18446744073709551615}]}", true, 1},
      {"entry without fingerprint", "{\"vantles\":[{" + fp + "},{\"name\":\"x\"}]}", false},
      {"negative seenAt", "{\"vantles\":[{" + fp + ",\"seenAt\":-1}]}", false},
      {"fractional seenAt", "{\"vantles\":[{" + fp + ",\"seenAt\":1.5}]}", false},
      {"seenAt beyond 64 bits", "{\"vantles\":[{" + fp + ",\"seenAt\":18446744073709551616}]}",
       false},
      {"name of the wrong type", "{\"vantles\":[{" + fp + ",\"name\":7}]}", false},
      {"fingerprint null", "{\"vantles\":[{\"fingerprint\":null}]}", false},
      {"other keys given twice are skipped",
       "{\"x\":1,\"x\":2,\"vantles\":[{" + fp + ",\"extra\":1,\"extra\":{\"a\":1,\"a\":2}}]}", true,
       1},
      {"name given twice", "{\"vantles\":[{" + fp + ",\"name\":\"a\",\"name\":\"b\"}]}", false},
      {"fingerprint given twice", "{\"vantles\":[{" + fp + "," + fp + "}]}", false},
      {"seenAt given twice, once null", "{\"vantles\":[{" + fp + ",\"seenAt\":null,\"seenAt\":1}]}",
       false},
      {"vantles given twice", "{\"vantles\":[],\"vantles\":[{" + fp + "}]}", false},
      {"vantles not an array", "{\"vantles\":{}}", false},
      {"text after the object", "{\"vantles\":[]} x", false},
      {"not JSON", "vantles", false},
      {"not an object", "[]", false},
      {"invalid UTF-8", "{\"vantles\":[{" + fp + ",\"name\":\"\xff\"}]}", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    auto list = parse_known_vantles(c.text);
    EXPECT_EQ(list.has_value(), c.reads) << c.what;
    // A refused text has no list to measure, so the size is compared only when there is a value.
    if (list) {
      EXPECT_EQ(list->size(), c.entries) << c.what;
    }
  }
}

// Both entries share an address, so the address lookup shows that the first in the list wins. The
// second argument alone is matched against addresses: the same text given as the first argument
// finds nothing. Cloud ids are compared with case, so "cloud1" does not find "CLOUD1".
TEST(KnownFile, FindsByFingerprintCloudIdOrAddressInListOrder) {
  std::vector<KnownVantle> list{
      KnownVantle{kFp, "A", {}, {}, "192.168.0.5:8843", {}, "CLOUD1"},
      KnownVantle{std::string(64, 'b'), "B", {}, {}, "192.168.0.5:8843", {}, {}},
  };
  EXPECT_EQ(find_known_entry(list, kFp, std::nullopt)->name, "A");
  EXPECT_EQ(find_known_entry(list, "CLOUD1", std::nullopt)->name, "A");
  EXPECT_EQ(find_known_entry(list, "x", "192.168.0.5:8843")->name, "A");
  EXPECT_FALSE(find_known_entry(list, "cloud1", std::nullopt));
  EXPECT_FALSE(find_known_entry(list, "192.168.0.5:8843", std::nullopt));
}

// The hit carries a model but no name or OS. The old name and OS must then be cleared, not kept,
// while the fingerprint and vantleId stay as they were.
TEST(KnownFile, RefreshReplacesWhatTheAnswerSaysAndKeepsIdentity) {
  KnownVantle entry{kFp, "Old", "M", "OS", "10.0.0.1:8843", 1, "CLOUD"};
  ProbeHit hit{VantleInfo{{}, "M2", std::nullopt, std::nullopt},
               VantleAddress{Ipv4Host{{10, 0, 0, 9}}, 9000}, Transport::sweep};
  // Read before the refresh, so the new seenAt can't be smaller; the entry starts at 1, which
  // would fail the comparison if it were left alone.
  const auto before = now_millis();
  refresh_known_vantle(entry, hit);
  EXPECT_EQ(entry.fingerprint, kFp);
  EXPECT_EQ(entry.vantleId, "CLOUD");
  EXPECT_FALSE(entry.name);
  EXPECT_EQ(entry.model, "M2");
  EXPECT_FALSE(entry.os);
  EXPECT_EQ(entry.address, "10.0.0.9:9000");
  EXPECT_GE(*entry.seenAt, before);
}

// The code stays "error" for these cases and only the words in parentheses change with the errno
// value, for example EACCES giving "permission denied".
TEST(KnownFile, WriteErrorsNameTheKind) {
  struct Case {
    int err;
    const char* kind;
  };
  const Case cases[] = {{EACCES, "permission denied"},
                        {ENOSPC, "no storage space"},
                        {EROFS, "read-only filesystem or storage medium"},
                        {ENOENT, "entity not found"}};
  for (const auto& c : cases) {
    auto error = known_list_write_error(std::error_code(c.err, std::generic_category()));
    EXPECT_EQ(error.code, "error");
    EXPECT_EQ(error.message, std::string("This computer's list of Vantles could not be written (") +
                                 c.kind + ").");
  }
}

}  // namespace
}  // namespace quorvel::vantle
