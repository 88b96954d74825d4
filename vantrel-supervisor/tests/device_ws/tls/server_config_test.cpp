#include "supervisor/device_ws/tls/server_config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/device_ws/certificates.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using test::TestKeyForm;

TEST(TlsServerConfig, TakesTheKeyInAnyOfItsFormsWhateverItsLabel) {
  for (const TestKeyForm form : {TestKeyForm::ec_pkcs8, TestKeyForm::ec_sec1, TestKeyForm::rsa_pkcs1}) {
    SCOPED_TRACE(static_cast<int>(form));
    const auto made = test::make_test_certificate("device.test", form);
    auto config = make_tls_server_config(made.chain_pem, made.key_pem);
    EXPECT_TRUE(config.has_value()) << config.error();
  }
  // An EC key under the label of an RSA key is still read by its DER.
  const auto sec1 = test::make_test_certificate("device.test", TestKeyForm::ec_sec1);
  std::string relabelled = sec1.key_pem;
  for (const std::string from : {"BEGIN EC PRIVATE KEY", "END EC PRIVATE KEY"}) {
    relabelled.replace(relabelled.find(from), from.size(),
                       from.starts_with("BEGIN") ? "BEGIN RSA PRIVATE KEY" : "END RSA PRIVATE KEY");
  }
  EXPECT_TRUE(make_tls_server_config(sec1.chain_pem, relabelled).has_value());
}

TEST(TlsServerConfig, SaysWhyACertificateCannotBeServed) {
  const auto first = test::make_test_certificate("device.test");
  const auto second = test::make_test_certificate("device.test");
  const std::string not_a_key = "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n";
  const auto sec1 = test::make_test_certificate("device.test", TestKeyForm::ec_sec1);
  struct Case {
    std::string name;
    std::string chain;
    std::string key;
    std::string expected_start;
  };
  const std::vector<Case> cases = {
      {"no certificate", "nothing here", first.key_pem, "the stored certificate chain has no certificates in it"},
      {"no key", first.chain_pem, "nothing here", "the stored key file holds no private key"},
      {"a PRIVATE KEY block that is no key, an EC block after it", sec1.chain_pem, not_a_key + sec1.key_pem,
       "the stored private key could not be read: "},
      {"another certificate's key", first.chain_pem, second.key_pem, "the certificate and key do not go together: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = make_tls_server_config(c.chain, c.key);
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(config.error().starts_with(c.expected_start)) << config.error();
    EXPECT_GT(config.error().size(), c.expected_start.size() - 1);
  }
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
