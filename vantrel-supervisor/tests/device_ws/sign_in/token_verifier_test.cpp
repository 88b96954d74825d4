#include "supervisor/device_ws/sign_in/token_verifier.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/jwt_issuer.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using nlohmann::json;

TEST(Base64url, DecodesOnlyTheUnpaddedUrlAlphabet) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"", ""},     {"Zg", "f"},   {"Zm8", "fo"}, {"Zm9v", "foo"}, {"-_8", "\xfb\xff"},
      {"Zg==", {}}, {"Zm9v+", {}}, {"Zm9v/", {}}, {"Z", {}},       {"Zm 9v", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
}

TEST(SigningKeysFromBody, KeepsEveryUsableKeyAndNamesWhatIsWrong) {
  const test::JwtIssuer first("k1");
  const test::JwtIssuer second("k2");
  json padded = second.jwk();
  padded["kid"] = "padded";
  padded["n"] = padded["n"].get<std::string>() + "=";
  const json body{{"keys", {first.jwk(), padded, second.jwk(), json{{"kid", "k3"}, {"n", 5}, {"e", "AQAB"}}, "x"}}};
  const auto keys = signing_keys_from_body(body.dump());
  ASSERT_TRUE(keys) << keys.error();
  EXPECT_EQ(keys->size(), 2u);
  EXPECT_TRUE(keys->contains("k1"));
  EXPECT_TRUE(keys->contains("k2"));

  EXPECT_EQ(signing_keys_from_body(R"({"keys":[]})"), std::unexpected(std::string("the signing key set was empty")));
  EXPECT_EQ(signing_keys_from_body(R"([1])"), std::unexpected(std::string("the signing key set was empty")));
  EXPECT_EQ(signing_keys_from_body(R"({"keys":{}})"), std::unexpected(std::string("the signing key set was empty")));
  const auto html = signing_keys_from_body("<html>oops</html>");
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().starts_with("the signing keys were not JSON: ")) << html.error();
}

TEST(VerifyTokenWithKey, AcceptsOnlyFreshRs256TokensForTheProduct) {
  const test::JwtIssuer issuer("k1");
  const test::JwtIssuer stranger("k1");
  const auto keys = signing_keys_from_body(json{{"keys", {issuer.jwk()}}}.dump());
  ASSERT_TRUE(keys);
  const SigningKey& key = keys->at("k1");
  const long long now = test::unix_now();
  const json good{{"sub", "u1"}, {"azp", "vantrel"}, {"exp", now + 3600}};

  struct Case {
    const char* label;
    std::string token;
    std::expected<std::string, std::string> outcome;
  };
  const auto with = [&](json claims) { return issuer.sign(claims); };
  json expired_30 = good;
  expired_30["exp"] = now - 30;
  json expired_61 = good;
  expired_61["exp"] = now - 61;
  json other_party = good;
  other_party["azp"] = "other";
  json no_party = good;
  no_party.erase("azp");
  json number_party = good;
  number_party["azp"] = 7;
  json audience = good;
  audience["aud"] = {"somebody", "else"};
  json no_subject = good;
  no_subject.erase("sub");
  json no_expiry = good;
  no_expiry.erase("exp");
  const std::string good_token = with(good);
  const std::string tampered = good_token.substr(0, good_token.rfind('.')) + "." + test::base64url("not a signature");

  const std::vector<Case> cases = {
      {"good", good_token, "u1"},
      {"expired within the leeway", with(expired_30), "u1"},
      {"any audience", with(audience), "u1"},
      {"no subject", with(no_subject), "(unknown)"},
      {"expired past the leeway", with(expired_61), std::unexpected("the token did not verify: the token has expired")},
      {"no expiry", with(no_expiry), std::unexpected("the token did not verify: the token has no expiry")},
      {"another party", with(other_party), std::unexpected("the token was minted for other rather than vantrel")},
      {"no party", with(no_party), std::unexpected("the token was minted for (nothing) rather than vantrel")},
      {"a number for a party", with(number_party),
       std::unexpected("the token was minted for (nothing) rather than vantrel")},
      {"signed by another key", stranger.sign(good),
       std::unexpected("the token did not verify: the signature does not match")},
      {"a forged signature", tampered, std::unexpected("the token did not verify: the signature does not match")},
      {"another algorithm", issuer.sign(good, json{{"alg", "HS256"}}),
       std::unexpected("the token did not verify: the token is not signed with RS256")},
      {"two parts", "a.b", std::unexpected("the token did not verify: the token is not three parts separated by dots")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_token_with_key(c.token, key, std::chrono::system_clock::now()), c.outcome) << c.label;
  }
}

TEST(DecodeTokenHeader, FindsTheKeyId) {
  const test::JwtIssuer issuer("key-7");
  const auto header = decode_token_header(issuer.token("u"));
  ASSERT_TRUE(header);
  EXPECT_EQ(token_key_id(*header), "key-7");
  const auto without = decode_token_header(issuer.sign(json{{"exp", 1}}, json{{"kid", 5}}));
  ASSERT_TRUE(without);
  EXPECT_EQ(token_key_id(*without), std::nullopt);
  EXPECT_FALSE(decode_token_header("no-dots-here"));
  EXPECT_FALSE(decode_token_header(test::base64url("[1]") + ".e30.sig"));
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
