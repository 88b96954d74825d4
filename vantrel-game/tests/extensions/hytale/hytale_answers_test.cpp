#include "game/extensions/hytale/hytale_answers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vantrel::game::extensions::hytale {
namespace {

using core::json::Value;

TEST(ParseDeviceAuthorization, ReadsTheCodesTheLinkAndTheirTimes) {
  struct Case {
    const char* answer;
    std::optional<DeviceAuthorization> read;
  };
  const std::vector<Case> cases{
      {R"({"device_code":"d","user_code":"U","verification_uri":"https://v/a","verification_uri_complete":"https://v/b",
           "expires_in":60,"interval":3})",
       DeviceAuthorization{"d", "U", "https://v/b", 60, 3}},
      {R"({"device_code":"d","user_code":"U","verification_uri":"https://v/a","verification_uri_complete":""})",
       DeviceAuthorization{"d", "U", "https://v/a", 900, 5}},
      {R"({"device_code":"d","user_code":"U","verification_uri":"https://v/a","interval":0,"expires_in":-1})",
       DeviceAuthorization{"d", "U", "https://v/a", 900, 1}},
      {R"({"device_code":"d","user_code":"U","verification_uri":"https://v/a","interval":2.5,"expires_in":"60"})",
       DeviceAuthorization{"d", "U", "https://v/a", 900, 5}},
      {R"({"device_code":"","user_code":"U","verification_uri":"https://v/a"})", std::nullopt},
      {R"({"device_code":"d","verification_uri":"https://v/a"})", std::nullopt},
      {R"({"device_code":"d","user_code":"U","verification_uri":7})", std::nullopt},
      {R"(["d"])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_device_authorization(Value::parse(c.answer)), c.read) << c.answer;
}

TEST(ParseTokenResponse, TokensOnlyWithBothAndTheFiveKnownErrors) {
  using K = TokenAnswerKind;
  struct Case {
    std::uint16_t status;
    const char* body;
    TokenAnswer answer;
  };
  const std::vector<Case> cases{
      {200, R"({"access_token":"a","refresh_token":"r","expires_in":5})", {K::tokens, "a", "r"}},
      {204, R"({"access_token":"a","refresh_token":"r"})", {K::tokens, "a", "r"}},
      {200, R"({"access_token":"a"})", {}},
      {200, R"({"access_token":"a","refresh_token":""})", {}},
      {200, R"({"error":"authorization_pending"})", {}},
      {400, R"({"error":"authorization_pending"})", {K::authorization_pending, "", ""}},
      {428, R"({"error":"slow_down"})", {K::slow_down, "", ""}},
      {400, R"({"error":"expired_token"})", {K::expired_token, "", ""}},
      {403, R"({"error":"access_denied"})", {K::access_denied, "", ""}},
      {400, R"({"error":"invalid_grant","access_token":"a","refresh_token":"r"})", {K::invalid_grant, "", ""}},
      {400, R"({"error":"invalid_client"})", {}},
      {400, R"({"error":7})", {}},
      {500, "null", {}},
      {301, R"("slow_down")", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_token_response(c.status, Value::parse(c.body)), c.answer) << c.body;
}

TEST(ParseProfiles, EveryElementMustReadOrNoneDoes) {
  EXPECT_EQ(parse_profiles(Value::parse(R"({"profiles":[{"uuid":"u1","username":"Ann"},{"uuid":"","username":5}]})")),
            (std::vector<HytaleProfile>{{"u1", "Ann"}, {"", ""}}));
  EXPECT_EQ(parse_profiles(Value::parse(R"({"profiles":[]})")), std::vector<HytaleProfile>{});
  for (const char* answer : {R"({"profiles":[{"uuid":"u1"},{"uuid":1}]})", R"({"profiles":[{"username":"Ann"}]})",
                             R"({"profiles":["u1"]})", R"({"profiles":{}})", R"({})", R"([])"}) {
    EXPECT_EQ(parse_profiles(Value::parse(answer)), std::nullopt) << answer;
  }
}

TEST(ChooseProfile, TheRememberedOneTheOnlyOneOrAsk) {
  using K = ProfileChoice::Kind;
  const std::vector<HytaleProfile> two{{"u1", "Ann"}, {"u2", ""}};
  EXPECT_EQ(choose_profile(two, "u2"), (ProfileChoice{K::chosen, "u2"}));
  EXPECT_EQ(choose_profile(two, "U2"), (ProfileChoice{K::ask, ""}));
  EXPECT_EQ(choose_profile(two, std::nullopt), (ProfileChoice{K::ask, ""}));
  EXPECT_EQ(choose_profile({{"u3", "Cy"}}, "gone"), (ProfileChoice{K::chosen, "u3"}));
  EXPECT_EQ(choose_profile({{"", ""}}, std::nullopt), (ProfileChoice{K::chosen, ""}));
  EXPECT_EQ(choose_profile({}, "u1"), (ProfileChoice{K::none, ""}));

  EXPECT_EQ(collect_profile_choices(two), (std::vector<protocol::PromptOption>{{"u1", "Ann"}, {"u2", "u2"}}));
  EXPECT_EQ(find_profile(two, "u1"), (HytaleProfile{"u1", "Ann"}));
  EXPECT_EQ(find_profile(two, "u9"), (HytaleProfile{"u9", ""}));
}

TEST(ParseGameSession, NeedsBothTokens) {
  EXPECT_EQ(parse_game_session(Value::parse(R"({"sessionToken":"s","identityToken":"i","expiresAt":1})")),
            (GameSession{"s", "i"}));
  for (const char* answer : {R"({"sessionToken":"s"})", R"({"sessionToken":"s","identityToken":""})", R"("s")"}) {
    EXPECT_EQ(parse_game_session(Value::parse(answer)), std::nullopt) << answer;
  }
}

TEST(EntitlementErrorMessage, OnlyA403AndItsWordsInOrder) {
  const std::string limit =
      "This Hytale account already has as many servers running as it is allowed. Stop one, then try again.";
  const std::string not_owned = "This Hytale account does not own Hytale, so it cannot host a server.";
  const std::string unclear =
      "This Hytale account cannot host a server right now: it may not own Hytale, or may already have as many servers "
      "running as it is allowed.";
  struct Case {
    std::uint16_t status;
    const char* body;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases{
      {403, "Server LIMIT reached; you own the game", limit},
      {403, "too many servers", limit},
      {403, "NOT ENTITLED", not_owned},
      {403, "you do not own it", not_owned},
      {403, "", unclear},
      {403, "forbidden", unclear},
      {401, "limit", std::nullopt},
      {200, "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(entitlement_error_message(c.status, c.body), c.message) << c.body;
}

}  // namespace
}  // namespace vantrel::game::extensions::hytale
