// The web view's extra authorities: which server certificates they let through, and for which
// host. A certificate that does not chain to them, or names another host, must never pass.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "test_pki.hpp"
#include "webshell/internal.hpp"

namespace quorvel::webshell {
namespace {

using quorvel::testing::make_test_pki;
using quorvel::testing::TestPki;

// Gives null when the PEM text does not parse; the parse error is dropped here, so callers assert
// on the result before using it.
GRef<GTlsCertificate> certificate_of(const std::string& chain_pem) {
  GErrorHolder error;
  return GRef<GTlsCertificate>::adopt(g_tls_certificate_new_from_pem(
      chain_pem.c_str(), static_cast<gssize>(chain_pem.size()), error.out()));
}

// Writes one authority's certificate to a file and opens it as the trust database for each test.
// The second PKI carries the same names, so only its authority differs.
class TlsTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_file_ = std::filesystem::temp_directory_path() /
               ("quorvel-webshell-ca-" + std::to_string(::getpid()) + ".pem");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // database reads it.
    std::ofstream(ca_file_) << pki_.ca_pem;
    GErrorHolder error;
    trusted_ = GRef<GTlsDatabase>::adopt(g_tls_file_database_new(ca_file_.c_str(), error.out()));
    ASSERT_TRUE(trusted_) << error.message();
  }
  void TearDown() override {
    // With an error code the removal does not throw, even when SetUp failed before writing the
    // file.
    std::error_code ignored;
    std::filesystem::remove(ca_file_, ignored);
  }

  TestPki pki_ = make_test_pki({"localhost"}, {"127.0.0.1"});
  TestPki stranger_ = make_test_pki({"localhost"}, {"127.0.0.1"});
  std::filesystem::path ca_file_;
  GRef<GTlsDatabase> trusted_;
};

TEST_F(TlsTrust, OnlyTheAuthoritysCertificateForItsOwnHostPasses) {
  struct Case {
    const char* what;
    const char* uri;
    const TestPki* server;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"an address named by the certificate", "https://127.0.0.1:8443/library", &pki_, "127.0.0.1"},
      {"a name of the certificate, default port", "https://localhost/library", &pki_, "localhost"},
      {"another address", "https://127.0.0.2:8443/library", &pki_, std::nullopt},
      {"another name", "https://quorvel.example/library", &pki_, std::nullopt},
      {"another authority", "https://127.0.0.1:8443/library", &stranger_, std::nullopt},
      {"the authority itself as the server", "https://127.0.0.1:8443/", nullptr, std::nullopt},
      {"not https", "http://127.0.0.1:8443/library", &pki_, std::nullopt},
      {"not an address", "127.0.0.1:8443", &pki_, std::nullopt},
  };
  for (const auto& c : cases) {
    auto certificate = certificate_of(c.server ? c.server->server_chain_pem : pki_.ca_pem);
    ASSERT_TRUE(certificate) << c.what;
    EXPECT_EQ(trusted_tls_host(trusted_.get(), certificate.get(), c.uri), c.host) << c.what;
  }
}

}  // namespace
}  // namespace quorvel::webshell
