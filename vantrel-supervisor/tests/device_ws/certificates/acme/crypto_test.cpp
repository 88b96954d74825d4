#include "supervisor/device_ws/certificates/acme/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/openssl_run.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

TEST(AcmeCrypto, Base64UrlHasNoPaddingAndRefusesOtherAlphabets) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {std::string("\x00\x01\x02", 3), "AAEC"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(base64url(c.bytes), c.text);
    EXPECT_EQ(from_base64url(c.text), c.bytes);
  }
  EXPECT_FALSE(from_base64url("Zg==").has_value());
  EXPECT_FALSE(from_base64url("+/8").has_value());
}

TEST(AcmeCrypto, KeysSurvivePkcs8AndTheirJwkIsThePublicPoint) {
  auto key = AcmeKey::generate();
  ASSERT_TRUE(key.has_value()) << key.error();
  auto again = AcmeKey::from_pkcs8(key->pkcs8_der());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->thumbprint(), key->thumbprint());

  // The point as openssl writes the public key: its last 64 bytes are x and y.
  test::TempDir folder;
  test::write_file(folder / "key.pem", key->pkcs8_pem());
  const auto exported = test::run_openssl({"pkey", "-in", (folder / "key.pem").string(), "-pubout", "-outform", "DER",
                                           "-out", (folder / "pub.der").string()});
  ASSERT_EQ(exported.wait_status, 0) << exported.stderr_text;
  const std::string point = test::read_file(folder / "pub.der").substr(test::read_file(folder / "pub.der").size() - 64);
  const auto jwk = key->jwk();
  EXPECT_EQ(jwk["crv"], "P-256");
  EXPECT_EQ(jwk["kty"], "EC");
  EXPECT_EQ(jwk["x"], base64url(point.substr(0, 32)));
  EXPECT_EQ(jwk["y"], base64url(point.substr(32)));
  const std::string canonical = R"({"crv":"P-256","kty":"EC","x":")" + jwk["x"].get<std::string>() + R"(","y":")" +
                                jwk["y"].get<std::string>() + R"("})";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(canonical.data()), canonical.size(), digest);
  EXPECT_EQ(key->thumbprint(), base64url(std::string(reinterpret_cast<char *>(digest), sizeof digest)));
}

TEST(AcmeCrypto, OnlyP256Pkcs8KeysAreTaken) {
  EXPECT_FALSE(AcmeKey::from_pkcs8("not a key").has_value());
  test::TempDir folder;
  ASSERT_EQ(test::run_openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp384r1", "-out",
                               (folder / "p384.pem").string()})
                .wait_status,
            0);
  ASSERT_EQ(test::run_openssl({"pkcs8", "-topk8", "-nocrypt", "-in", (folder / "p384.pem").string(), "-outform", "DER",
                               "-out", (folder / "p384.der").string()})
                .wait_status,
            0);
  const auto p384 = AcmeKey::from_pkcs8(test::read_file(folder / "p384.der"));
  ASSERT_FALSE(p384.has_value());
  EXPECT_EQ(p384.error(), "the stored key is not a P-256 key");
}

TEST(AcmeCrypto, SignaturesAreRawRAndSThatVerify) {
  auto key = AcmeKey::generate();
  ASSERT_TRUE(key.has_value());
  const std::string data = "eyJhbGciOiJFUzI1NiJ9.e30";
  auto signature = key->sign(data);
  ASSERT_TRUE(signature.has_value());
  ASSERT_EQ(signature->size(), 64u);
  // Back to DER for the library's own verification.
  ECDSA_SIG *parts = ECDSA_SIG_new();
  ECDSA_SIG_set0(parts, BN_bin2bn(reinterpret_cast<const unsigned char *>(signature->data()), 32, nullptr),
                 BN_bin2bn(reinterpret_cast<const unsigned char *>(signature->data()) + 32, 32, nullptr));
  unsigned char *der = nullptr;
  const int length = i2d_ECDSA_SIG(parts, &der);
  ECDSA_SIG_free(parts);
  const std::string pkcs8 = key->pkcs8_der();
  const auto *bytes = reinterpret_cast<const unsigned char *>(pkcs8.data());
  EVP_PKEY *verifier_key = d2i_AutoPrivateKey(nullptr, &bytes, static_cast<long>(pkcs8.size()));
  EVP_MD_CTX *context = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, verifier_key), 1);
  EXPECT_EQ(EVP_DigestVerify(context, der, static_cast<std::size_t>(length),
                             reinterpret_cast<const unsigned char *>(data.data()), data.size()),
            1);
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(verifier_key);
  OPENSSL_free(der);
}

TEST(AcmeCrypto, TheCertificateRequestNamesOnlyTheDnsNameAndVerifies) {
  auto key = AcmeKey::generate();
  ASSERT_TRUE(key.has_value());
  auto request = key->certificate_request("device.test");
  ASSERT_TRUE(request.has_value()) << request.error();
  test::TempDir folder;
  test::write_file(folder / "csr.der", *request);
  const auto shown =
      test::run_openssl({"req", "-inform", "DER", "-in", (folder / "csr.der").string(), "-noout", "-text", "-verify"});
  ASSERT_EQ(shown.wait_status, 0) << shown.stderr_text;
  EXPECT_NE(shown.stdout_text.find("DNS:device.test"), std::string::npos) << shown.stdout_text;
  EXPECT_NE(shown.stdout_text.find("Subject: \n"), std::string::npos) << shown.stdout_text;
  EXPECT_NE(shown.stdout_text.find("ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(shown.stdout_text.find("NIST CURVE: P-256"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
