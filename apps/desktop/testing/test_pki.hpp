// A throwaway certificate authority and a server certificate made at test time, so no key
// material is ever committed.
#pragma once

#include <string>
#include <vector>

namespace quorvel::testing {

struct TestPki {
  std::string ca_pem;            // the authority's certificate
  std::string server_chain_pem;  // the server's certificate, then the authority's
  std::string server_key_pem;
};

// An authority and a server certificate for these DNS names and IP addresses.
TestPki make_test_pki(const std::vector<std::string>& dns_names,
                      const std::vector<std::string>& ip_addresses);

}  // namespace quorvel::testing
