#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/bundle/decision.hpp"
#include "core/bundle/ed25519.hpp"
#include "core/bundle/verify.hpp"

namespace vantrel::core::bundle {
namespace {

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(digits[bytes[i] >> 4]);
    hex.push_back(digits[bytes[i] & 15]);
  }
  return hex;
}

// A publisher key made here with OpenSSL, and manifests it signs.
class Publisher {
 public:
  Publisher() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_keygen(ctx.get(), &made), 1);
    key_.reset(made);
    std::array<std::uint8_t, 32> raw{};
    std::size_t size = raw.size();
    EXPECT_EQ(EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &size), 1);
    public_hex_ = to_hex(raw.data(), raw.size());
  }

  [[nodiscard]] const std::string& public_hex() const { return public_hex_; }

  [[nodiscard]] std::string sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::array<std::uint8_t, 64> signature{};
    std::size_t size = signature.size();
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()), 1);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), signature.data(), &size, reinterpret_cast<const std::uint8_t*>(message.data()),
                             message.size()),
              1);
    return to_hex(signature.data(), signature.size());
  }

  // The manifest as JSON, signed over its own members.
  [[nodiscard]] json::Value manifest(const Manifest& m) const {
    Manifest signed_manifest = m;
    signed_manifest.signature = sign(bundle_signed_message(m));
    return serialize_manifest(signed_manifest);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::string public_hex_;
};

Manifest offer() {
  Manifest m;
  m.bundle = "runner-2024.11";
  m.url = "https://downloads.example.test/runner-2024.11.tar.zst";
  m.sha256 = std::string(32, 'a') + std::string(32, 'F');
  m.min_host = 3;
  m.serial = 42;
  m.platform = "linux-x64";
  return m;
}

const std::string kInstalled = R"({"bundle":"runner-2024.10","serial":41,"hostRevision":3,"platform":"linux-x64"})";

TEST(BundleEvaluate, AnInstallIsOneObjectWithItsMembersInByteOrder) {
  Publisher publisher;
  const json::Value manifest = publisher.manifest(offer());
  auto result = evaluate_bundle(manifest.dump(), publisher.public_hex(), kInstalled);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, R"({"install":true,"manifest":{"bundle":"runner-2024.11","minHost":3,"platform":"linux-x64",)"
                     R"("serial":42,"sha256":")" +
                         offer().sha256 + R"(","signature":")" + manifest["signature"].get<std::string>() +
                         R"(","url":"https://downloads.example.test/runner-2024.11.tar.zst"},)"
                         R"("reason":"the offered bundle is newer and this host can run it",)"
                         R"("verdict":{"verdict":"install"}})");
}

TEST(BundleEvaluate, TheVerdicts) {
  Publisher publisher;
  struct Case {
    std::string installed;
    std::string reason;
    std::string verdict;
  };
  const std::vector<Case> cases = {
      {R"({"bundle":"runner-2024.11","serial":99,"hostRevision":3,"platform":"linux-x64"})",
       "already serving the offered bundle", R"({"verdict":"upToDate"})"},
      {R"({"bundle":"runner-2024.11","serial":1,"hostRevision":3,"platform":"linux-x64"})",
       "already serving the offered bundle", R"({"verdict":"upToDate"})"},
      {R"({"serial":41,"hostRevision":2,"platform":"linux-x64"})",
       "the offered bundle needs host revision 3 and this host is 2", R"({"host":2,"required":3,"verdict":"tooNew"})"},
      {R"({"bundle":null,"serial":42,"hostRevision":9,"platform":"linux-x64"})",
       "the offered bundle is serial 42, older than the installed 42",
       R"({"installed":42,"offered":42,"verdict":"downgrade"})"},
      {R"({"serial":41,"hostRevision":1,"platform":"linux-arm64"})",
       "the offered bundle is for linux-x64 and this host is linux-arm64",
       R"({"host":"linux-arm64","offered":"linux-x64","verdict":"wrongPlatform"})"},
      {R"([null, 41, 3, "linux-x64"])", "the offered bundle is newer and this host can run it",
       R"({"verdict":"install"})"},
  };
  const std::string manifest = publisher.manifest(offer()).dump();
  for (const Case& c : cases) {
    auto result = evaluate_bundle(manifest, publisher.public_hex(), c.installed);
    ASSERT_TRUE(result.has_value()) << result.error();
    auto value = json::Value::parse(*result);
    EXPECT_EQ(value["reason"], c.reason) << c.installed;
    EXPECT_EQ(value["verdict"].dump(), c.verdict) << c.installed;
    EXPECT_EQ(value["install"], c.verdict == R"({"verdict":"install"})") << c.installed;
  }

  // Nothing installed, serial 0 against 0: a downgrade; serial 1 installs.
  Manifest zero = offer();
  zero.serial = 0;
  const std::string none = R"({"serial":0,"hostRevision":3,"platform":"linux-x64"})";
  EXPECT_EQ(json::Value::parse(
                evaluate_bundle(publisher.manifest(zero).dump(), publisher.public_hex(), none).value())["reason"],
            "the offered bundle is serial 0, older than the installed 0");
  zero.serial = 1;
  EXPECT_TRUE(json::Value::parse(
      evaluate_bundle(publisher.manifest(zero).dump(), publisher.public_hex(), none).value())["install"]);
}

std::string refusal(const std::string& manifest, const std::string& key, const std::string& installed = kInstalled) {
  auto result = evaluate_bundle(manifest, key, installed);
  EXPECT_FALSE(result.has_value()) << *result;
  return result ? std::string() : result.error();
}

TEST(BundleEvaluate, FieldChecksInOrder) {
  Publisher publisher;
  const std::string key = publisher.public_hex();
  const auto with = [&](const std::function<void(Manifest&)>& change) {
    Manifest m = offer();
    change(m);
    return publisher.manifest(m);
  };
  struct Case {
    json::Value manifest;
    std::string message;
  };
  const std::vector<Case> cases = {
      {with([](Manifest& m) { m.bundle = " \t\u3000"; }), "the manifest has no bundle"},
      {with([](Manifest& m) { m.bundle = "a\nb"; }), "the manifest's bundle contains a line break"},
      {with([](Manifest& m) { m.url = "http://x/"; }), "the manifest's url is not https"},
      {with([](Manifest& m) { m.url = "HTTPS://x/"; }), "the manifest's url is not https"},
      {with([](Manifest& m) { m.platform = "linux-x64\r"; }), "the manifest's platform contains a line break"},
      {with([](Manifest& m) { m.sha256 = std::string(63, 'a'); }), "the manifest's sha256 is not 64 hex characters"},
      {with([](Manifest& m) { m.sha256 = std::string(65, 'a'); }), "the manifest's sha256 is not 64 hex characters"},
      {with([](Manifest& m) {
         // Not a "+" of a temporary: GCC 12 warns of an out-of-bounds copy where it inlines one.
         m.sha256 = std::string(64, 'a');
         m.sha256.back() = 'g';
       }),
       "the manifest's sha256 is not 64 hex characters"},
      {with([](Manifest& m) { m.sha256 = ""; }), "the manifest has no sha256"},
      {with([](Manifest& m) {
         m.url = "";
         m.platform = "";
       }),
       "the manifest has no url"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.manifest.dump(), key), c.message) << c.manifest.dump();

  json::Value short_signature = publisher.manifest(offer());
  short_signature["signature"] = std::string(127, 'a');
  EXPECT_EQ(refusal(short_signature.dump(), key), "the manifest's signature is not 128 hex characters");
  short_signature["signature"] = "";
  EXPECT_EQ(refusal(short_signature.dump(), key), "the manifest's signature is not 128 hex characters");

  const std::string good = publisher.manifest(offer()).dump();
  EXPECT_EQ(refusal(good, key.substr(1)), "the public key is not 64 hex characters");
  EXPECT_EQ(refusal(good, key + "0"), "the public key is not 64 hex characters");
  // A bad installed record is reported before a bad manifest.
  EXPECT_EQ(refusal("{", key, R"({"serial":1})"),
            "bad installed record: missing field `hostRevision` at line 1 column 12");
  EXPECT_TRUE(refusal("{", key).starts_with("the manifest did not parse: ")) << refusal("{", key);
  EXPECT_EQ(refusal(good, key, R"({"serial":-1,"hostRevision":3,"platform":"p"})").substr(0, 21),
            "bad installed record:");
  EXPECT_TRUE(
      refusal(R"({"bundle":"a","bundle":"b"})", key).starts_with("the manifest did not parse: duplicate field"));
  EXPECT_TRUE(refusal("[1,2]", key).starts_with("the manifest did not parse: invalid"));
}

TEST(BundleEvaluate, TheSignatureCoversEverySignedMember) {
  Publisher publisher;
  const std::string key = publisher.public_hex();
  const json::Value signed_manifest = publisher.manifest(offer());
  ASSERT_TRUE(evaluate_bundle(signed_manifest.dump(), key, kInstalled).has_value());

  const std::vector<std::pair<std::string, json::Value>> changes = {
      {"bundle", "runner-2024.12"},
      {"url", "https://downloads.example.test/other"},
      {"sha256", std::string(32, 'a') + std::string(32, 'f')},  // letter case only
      {"minHost", 2},
      {"serial", 43},
      {"platform", "linux-x64 "},
  };
  for (const auto& [member, value] : changes) {
    json::Value changed = signed_manifest;
    changed[member] = value;
    EXPECT_EQ(refusal(changed.dump(), key), "the manifest's signature does not match") << member;
  }
  // Members outside the table are not read and do not show.
  json::Value extra = signed_manifest;
  extra["mirror"] = "https://elsewhere.example.test/";
  auto result = evaluate_bundle(extra.dump(), key, kInstalled);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->find("mirror"), std::string::npos);
  // The array form in declaration order verifies the same.
  const json::Value array = {signed_manifest["bundle"],   signed_manifest["url"],    signed_manifest["sha256"],
                             signed_manifest["minHost"],  signed_manifest["serial"], signed_manifest["platform"],
                             signed_manifest["signature"]};
  EXPECT_TRUE(evaluate_bundle(array.dump(), key, kInstalled).has_value());
  // Upper-case hexadecimal digits in the key and the signature count as well.
  json::Value upper = signed_manifest;
  std::string signature = upper["signature"];
  for (char& c : signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper["signature"] = signature;
  std::string upper_key = key;
  for (char& c : upper_key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(evaluate_bundle(upper.dump(), upper_key, kInstalled).has_value());
}

// S + L: the same signature with a scalar that is not reduced.
std::string with_unreduced_scalar(const std::string& signature_hex) {
  static constexpr std::array<std::uint8_t, 32> order = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  std::array<std::uint8_t, 64> bytes{};
  for (std::size_t i = 0; i < 64; ++i)
    bytes[i] = static_cast<std::uint8_t>(std::stoi(signature_hex.substr(2 * i, 2), nullptr, 16));
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = bytes[32 + i] + order[i] + carry;
    bytes[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return to_hex(bytes.data(), bytes.size());
}

TEST(BundleEvaluate, OnlyStrictSignaturesVerify) {
  Publisher publisher;
  const json::Value signed_manifest = publisher.manifest(offer());
  json::Value unreduced = signed_manifest;
  unreduced["signature"] = with_unreduced_scalar(signed_manifest["signature"]);
  EXPECT_EQ(refusal(unreduced.dump(), publisher.public_hex()), "the manifest's signature does not match");

  // Small-order keys, canonical or not: with R the identity and S = 0, a cofactorless check
  // alone would accept [0]B - [k]A = R for every message.
  const std::string zeros(62, '0');
  const std::vector<std::string> small_order_keys = {
      "01" + zeros,
      "0000000000000000000000000000000000000000000000000000000000000080",  // y = 0, sign set
      "0000000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
      "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
  };
  for (const std::string& key : small_order_keys) {
    json::Value forged = serialize_manifest(offer());
    forged["signature"] = key + std::string(64, '0');
    EXPECT_EQ(refusal(forged.dump(), key), "the manifest's signature does not match") << key;
    forged["signature"] = "01" + zeros + std::string(64, '0');
    EXPECT_EQ(refusal(forged.dump(), key), "the manifest's signature does not match") << key;
  }
  // A small-order R with the real key.
  json::Value small_r = signed_manifest;
  small_r["signature"] = "01" + zeros + signed_manifest["signature"].get<std::string>().substr(64);
  EXPECT_EQ(refusal(small_r.dump(), publisher.public_hex()), "the manifest's signature does not match");
}

TEST(BundleEvaluate, AKeyThatIsNoPointIsNotAValidOne) {
  Publisher publisher;
  const std::string message = refusal(publisher.manifest(offer()).dump(), "02" + std::string(62, '0'));
  EXPECT_TRUE(message.starts_with("the public key is not a valid one: ")) << message;
  EXPECT_GT(message.size(), std::string("the public key is not a valid one: ").size());
  EXPECT_TRUE(ed25519_point_problem(Ed25519PublicKey{2}).has_value());
  EXPECT_FALSE(ed25519_point_problem(Ed25519PublicKey{1}).has_value());
}

TEST(BundleDecision, SignedMessageAndSentences) {
  Manifest m;
  m.bundle = "b";
  m.url = "u";
  m.sha256 = "d";
  m.min_host = 3;
  m.serial = 42;
  m.platform = "p";
  EXPECT_EQ(bundle_signed_message(m), "vantrel-bundle-v1\nb\nu\nd\n3\n42\np\n");
  EXPECT_EQ(bundle_decision_message(bundle_verdict::Downgrade{.offered = 18446744073709551615u, .installed = 0}),
            "the offered bundle is serial 18446744073709551615, older than the installed 0");
  Installed installed;
  installed.host_revision = 3;
  installed.platform = "p";
  EXPECT_EQ(compare_offered_installed(m, installed), BundleVerdict(bundle_verdict::Install{}));  // minHost == revision
}

}  // namespace
}  // namespace vantrel::core::bundle
