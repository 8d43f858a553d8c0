/*
 * Checks how the answer to an info request is judged: whether it comes from a Vantle, which
 * capabilities it lists and which fingerprint identifies the device. The same fingerprints are
 * then computed directly from their parts, which ties the parser's result to the hashing beneath
 * it. The last test covers the wording when a probe fails, where the question is whether something
 * answered at the address or nothing did.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vantle/info.hpp"

namespace quorvel::vantle {
namespace {

// Expected fingerprints, named after the model and name that go in. They are fixed values because
// stored lists and keyring entries are looked up by fingerprint: a change in the computation would
// orphan those already saved.
constexpr const char* kDen = "449fde1b1682ec2ce2289b9ff3087b56f596bb8cbf735a64235791c607625d61";
constexpr const char* kV1Den = "445c5620a0f80066a36bc4672a0d5c118435eb27037645f22cbad94c1dbcd276";
constexpr const char* kEmptyModelDen =
    "9cefc3648346c6047d349373fb98b71b00ae772f5905d31e6ad83f583535de8f";
constexpr const char* kV1 = "dae96fc0046a5ae1864d9a66e6715da8da08240e7119816ab722261c0744d8e8";

// One answer body and the verdicts on it. An answer can count as a Vantle and still have no
// fingerprint.
struct InfoCase {
  std::string name;
  std::string body;
  bool is_vantle;
  std::vector<std::string> capabilities;
  std::optional<std::string> fingerprint;
};

TEST(VantleInfo, ReadsAnswersAndFingerprints) {
  // A name, a model or an array of capabilities is enough to count as a Vantle, but a fingerprint
  // needs a name or a model. The os counts for neither. An empty model is still a model, so it
  // gives another fingerprint than a missing one. The 100000 nested brackets stand for an answer
  // that could exhaust the stack of a recursive parser.
  const InfoCase cases[] = {
      {"name only", R"({"name":"Den"})", true, {}, kDen},
      {"model and name", R"({"name":"Den","model":"V1","os":"x"})", true, {}, kV1Den},
      {"empty model still counts", R"({"model":"","name":"Den"})", true, {}, kEmptyModelDen},
      {"model only", R"({"model":"V1"})", true, {}, kV1},
      {"os only", R"({"os":"VantleOS"})", false, {}, std::nullopt},
      {"empty object", "{}", false, {}, std::nullopt},
      {"plain text", "hello", false, {}, std::nullopt},
      {"array", R"(["name"])", false, {}, std::nullopt},
      {"bare string", R"("Den")", false, {}, std::nullopt},
      {"empty body", "", false, {}, std::nullopt},
      {"capabilities keep strings only",
       R"({"capabilities":["apps","logs",7,null]})",
       true,
       {"apps", "logs"},
       std::nullopt},
      {"capabilities not an array", R"({"capabilities":"apps"})", false, {}, std::nullopt},
      {"non-string name is absent", R"({"name":7,"model":null})", false, {}, std::nullopt},
      {"deeply nested answer is not read",
       std::string(100000, '[') + std::string(100000, ']'),
       false,
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing has no failure of its own: text that is not a JSON object gives an info with nothing
    // in it.
    const VantleInfo info = parse_vantle_info(c.body);
    EXPECT_EQ(is_vantle_info(info), c.is_vantle);
    EXPECT_EQ(info.capabilities, c.capabilities);
    EXPECT_EQ(identity_fingerprint(info), c.fingerprint);
  }
}

TEST(VantleInfo, FingerprintOfParts) {
  using Parts = std::vector<std::optional<std::string>>;
  EXPECT_EQ(fingerprint_of_parts(Parts{}), std::nullopt);
  EXPECT_EQ(fingerprint_of_parts(Parts{std::nullopt, std::nullopt}), std::nullopt);
  // The position matters: the model comes first and the name second, and an absent part keeps its
  // place as nullopt.
  EXPECT_EQ(fingerprint_of_parts(Parts{std::nullopt, "Den"}), kDen);
  EXPECT_EQ(fingerprint_of_parts(Parts{"V1", std::nullopt}), kV1);
  EXPECT_EQ(fingerprint_of_parts(Parts{"V1", "Den"}), kV1Den);
}

TEST(VantleInfo, ProbeErrorWording) {
  // No port is given, so the messages below show the default, 8843.
  const auto address = *parse_vantle_address("192.168.0.189");
  const auto not_vantle = probe_error(NotAVantle{}, address);
  EXPECT_EQ(not_vantle, core::coded_error(
                            "not_a_vantle",
                            "Something answered at 192.168.0.189:8843, and it was not a Vantle."));

  // An HTTP refusal proves that something is listening there, so it is reported as not a Vantle,
  // with the status and the words kept for display.
  const auto refused = probe_error(VantleError::refused(404, "Not Found"), address);
  EXPECT_EQ(refused.code, "not_a_vantle");
  EXPECT_EQ(refused.message, "Something answered at 192.168.0.189:8843, and it was not a Vantle.");
  EXPECT_EQ(refused.vantleMessage, "Not Found");
  EXPECT_EQ(refused.httpStatus, 404);

  // These three got no usable answer, so they share one message, and the detail such as "reset" is
  // left out.
  for (const auto& error : {VantleError::unreachable("Connection refused"), VantleError::timeout(),
                            VantleError::broken("reset")}) {
    EXPECT_EQ(probe_error(error, address),
              core::coded_error("vantle_unreachable", "Nothing answered at 192.168.0.189:8843."));
  }
}

}  // namespace
}  // namespace quorvel::vantle
