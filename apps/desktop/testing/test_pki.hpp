// Throwaway certificate authorities and server certificates made at test time, so no key
// material is ever committed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvel::testing {

// A server's certificate chain (its own certificate, then the authority's) and its key, as PEM.
struct ServerCert {
  std::string chain_pem;
  std::string key_pem;
};

// A new authority, able to sign any number of server certificates. Its certificate is also
// written to a temporary file, removed with the authority.
class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  // A server certificate for these DNS names and IP addresses.
  ServerCert issue(const std::vector<std::string>& dns_names,
                   const std::vector<std::string>& ip_addresses) const;
  // A server certificate for these subject alternative names ("DNS:localhost,IP:127.0.0.1").
  ServerCert issue(const std::string& subject_alt_names) const;

  const std::string& ca_pem() const { return ca_pem_; }
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  std::string ca_pem_;
  std::string ca_key_pem_;
  std::filesystem::path ca_file_;
};

struct TestPki {
  std::string ca_pem;            // the authority's certificate
  std::string server_chain_pem;  // the server's certificate, then the authority's
  std::string server_key_pem;
};

// A new authority and one server certificate for these DNS names and IP addresses.
TestPki make_test_pki(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses);

}  // namespace quorvel::testing
