// Throw-away PKI for TLS tests, made fresh at test time so no private key is ever committed: a
// CA and one server certificate it signed. Test use only.
#pragma once

#include <string>
#include <vector>

namespace vantro::testing {

struct TestPki {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// The server certificate names `dns_names` and `ip_addresses` as subject alternative names and is
// valid from an hour ago for a day. An OpenSSL failure fails the test (and gives empty texts).
TestPki MakeTestPki(const std::vector<std::string>& dns_names,
                    const std::vector<std::string>& ip_addresses = {});

}  // namespace vantro::testing
