// The real program against a storefront and download origin that speak TLS only, with a
// certificate from a throwaway authority: trusted through QUORVEL_TEST_CA, the release manifest
// and the storefront are both reached; without it, or with an authority that did not sign the
// server's certificate, the built-in page shows offline.
#include <fstream>
#include <optional>
#include <thread>

#include "harness.hpp"
#include "test_pki.hpp"

namespace quorvel::gui {
namespace {

constexpr const char* kBuiltIn = "load quorvel-app://localhost/index.html";

class Tls : public TlsSiteTest {
 protected:
  void SetUp() override {
    TlsSiteTest::SetUp();
    if (HasFatalFailure()) return;
    other_ca_file_ = root_ / "other-ca.pem";
    std::ofstream(other_ca_file_) << testing::make_test_pki({"localhost"}, {"127.0.0.1"}).ca_pem;
  }

  std::unique_ptr<Program> launch_trusting(const std::optional<std::filesystem::path>& ca) {
    return launch({}, tls_site_env(ca));
  }

  std::filesystem::path other_ca_file_;
};

TEST_F(Tls, TheTestAuthorityLetsTheProgramReachTheSite) {
  ASSERT_TRUE(secure_->origin().starts_with("https://127.0.0.1:"));
  auto program = launch_trusting(ca_file_);
  auto library = wait_report(*secure_, "route-load", 25s, "/library");
  ASSERT_TRUE(library) << "the storefront never loaded over TLS";
  EXPECT_TRUE(library->value("href", "").starts_with(secure_->origin() + "/library"));
  EXPECT_TRUE(library->value("global", false));
  // The fake records only requests that came through the handshake.
  EXPECT_GE(secure_->count_requests("GET /desktop/latest.json"), 1u);
  EXPECT_EQ(count_trace("fallback offline"), 0u);
  std::this_thread::sleep_for(500ms);
  screenshot("library_over_tls");
}

struct UntrustedCase {
  const char* name;
  bool other_authority;  // false: no QUORVEL_TEST_CA at all
};

class UntrustedServer : public Tls, public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(UntrustedServer, ShowsOffline) {
  std::optional<std::filesystem::path> ca;
  if (GetParam().other_authority) ca = other_ca_file_;
  auto program = launch_trusting(ca);
  ASSERT_TRUE(wait_trace("fallback offline", 25s));
  EXPECT_TRUE(wait_trace(kBuiltIn, 10s));
  std::this_thread::sleep_for(1000ms);
  screenshot("offline");
  EXPECT_EQ(secure_->count_requests("GET "), 0u) << "a request got through the handshake";
}

INSTANTIATE_TEST_SUITE_P(Tls, UntrustedServer,
                         ::testing::Values(UntrustedCase{"NoAuthority", false},
                                           UntrustedCase{"AnotherAuthority", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorvel::gui
