// A throw-away certificate authority made at test time, and a server certificate it
// signs, for TLS fixtures on 127.0.0.1.
#pragma once

#include <string>
#include <vector>

namespace vantrel::test {

struct TlsIdentity {
  std::string certificate_pem;
  std::string key_pem;
};

struct TestCa {
  std::string root_pem;  // what a client must trust
  TlsIdentity server;    // valid for localhost, 127.0.0.1, ::1 and the extra names
};

// A fresh P-256 root and server certificate, valid from an hour ago for a day.
[[nodiscard]] TestCa make_test_ca(const std::vector<std::string>& extra_names = {});

// One CA per test process, made on first use (key generation is not free).
[[nodiscard]] const TestCa& shared_test_ca();

// The host names `shared_test_ca` covers beyond the loopback ones.
[[nodiscard]] const std::vector<std::string>& shared_test_names();

}  // namespace vantrel::test
