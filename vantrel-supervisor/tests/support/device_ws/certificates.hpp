// Certificates and keys for device WebSocket tests, made with the openssl program at test
// time: a self-signed certificate for a name, with its key in any of the forms a store may
// hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel::test {

enum class TestKeyForm {
  ec_pkcs8,   // "PRIVATE KEY", P-256
  ec_sec1,    // "EC PRIVATE KEY"
  rsa_pkcs1,  // "RSA PRIVATE KEY"
};

struct TestCertificate {
  std::string chain_pem;  // one CERTIFICATE block
  std::string key_pem;
};

[[nodiscard]] TestCertificate make_test_certificate(const std::string& hostname,
                                                    TestKeyForm form = TestKeyForm::ec_pkcs8);

// The DER bytes of the first CERTIFICATE block of a PEM text (decoded by openssl).
[[nodiscard]] std::string first_certificate_der(const std::string& pem);

struct TlsProbe {
  int exit_code = -1;
  std::string output;    // everything s_client printed
  std::string protocol;  // "TLSv1.3", "TLSv1.2", or empty when no session came about
  std::string cipher;    // the suite agreed on, in OpenSSL's name; empty when none was
  std::string leaf_der;  // the certificate the server sent first
};

// `openssl s_client` against 127.0.0.1:port with "-tls1_3" or "-tls1_2", and any further
// arguments (such as the suites it offers, "-cipher" for TLS 1.2, "-ciphersuites" for 1.3).
[[nodiscard]] TlsProbe probe_tls(std::uint16_t port, const std::string& version_flag,
                                 const std::vector<std::string>& more = {});

}  // namespace vantrel::test
