#include "core/engine/extensions/hytale_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::extensions {
namespace {

using Lines = std::vector<std::string>;

json::Value parsed(std::string_view text) { return *json::parse_value(text); }

Lines problems_of(std::string_view settings) {
  Lines problems;
  Lines warnings;
  hytale_validate_settings(parsed(settings), descriptor::GameDescriptor{}, problems, warnings);
  EXPECT_EQ(warnings, Lines{});
  return problems;
}

constexpr std::string_view kSound =
    R"({"clientId": "hytale-server", "scope": "openid offline",
    "deviceUrl": "https://OAuth.Example.com/device", "tokenUrl": "https://oauth.example.com/token",
    "profilesUrl": "https://account.example.com/profiles?x=1", "sessionUrl": "https://sessions.example.com#s"})";

std::string sound_with(std::string_view patch) {
  json::Value settings = parsed(kSound);
  settings.merge_patch(parsed(patch));
  return settings.dump();
}

TEST(HttpsUrlHost, PlainHostOfAnHttpsAddress) {
  EXPECT_EQ(https_url_host("https://Example.COM/x"), "example.com");
  EXPECT_EQ(https_url_host("https://a.example.com?q"), "a.example.com");
  EXPECT_EQ(https_url_host("https://a.example.com"), "a.example.com");
  for (std::string_view refused : {"http://example.com/", "HTTPS://example.com/", "https://example.com:443/",
                                   "https://user@example.com/", "https:// example.com/", "https://localhost/",
                                   "https://-a.example.com/", "https://a..example.com/", "https://", ""}) {
    EXPECT_EQ(https_url_host(refused), std::nullopt) << refused;
  }
}

TEST(HytaleValidateSettings, SoundSettingsPass) { EXPECT_EQ(problems_of(kSound), Lines{}); }

TEST(HytaleValidateSettings, EveryNeededKey) {
  const Lines six = {
      R"(the Hytale extension needs its "clientId".)",    R"(the Hytale extension needs its "scope".)",
      R"(the Hytale extension needs its "deviceUrl".)",   R"(the Hytale extension needs its "tokenUrl".)",
      R"(the Hytale extension needs its "profilesUrl".)", R"(the Hytale extension needs its "sessionUrl".)"};
  EXPECT_EQ(problems_of("{}"), six);
  EXPECT_EQ(problems_of("[1]"), six);
  EXPECT_EQ(
      problems_of(
          R"({"clientId": "", "scope": 5, "deviceUrl": null, "tokenUrl": [], "profilesUrl": "", "sessionUrl": {}})"),
      six);
  EXPECT_TRUE(hytale_vendor_hosts(parsed("{}")).empty());
}

TEST(HytaleValidateSettings, AddressesAndHosts) {
  EXPECT_EQ(
      problems_of(sound_with(
          R"({"deviceUrl": "http://oauth.example.com/d", "tokenUrl": "HTTPS://oauth.example.com/t",
                                       "profilesUrl": "https://oauth.example.com:8443/p",
                                       "sessionUrl": "https://u@x.example.com/s",
                                       "signInHost": "Accounts.example.com"})")),
      (Lines{
          R"(the Hytale extension's "deviceUrl" has to be an https:// address with a plain host name, and )"
          R"("http://oauth.example.com/d" is not.)",
          R"(the Hytale extension's "tokenUrl" has to be an https:// address with a plain host name, and )"
          R"("HTTPS://oauth.example.com/t" is not.)",
          R"(the Hytale extension's "profilesUrl" has to be an https:// address with a plain host name, and )"
          R"("https://oauth.example.com:8443/p" is not.)",
          R"(the Hytale extension's "sessionUrl" has to be an https:// address with a plain host name, and )"
          R"("https://u@x.example.com/s" is not.)",
          R"(the Hytale extension's "signInHost" has to be a plain host name, and "Accounts.example.com" is not.)",
      }));
  EXPECT_EQ(problems_of(sound_with(R"({"signInHost": ""})")), Lines{});
  EXPECT_EQ(
      problems_of(sound_with(R"({"signInHost": " accounts.example.com"})")),
      Lines{R"(the Hytale extension's "signInHost" has to be a plain host name, and " accounts.example.com" is not.)"});
  EXPECT_EQ(
      problems_of(sound_with(R"({"signInHost": "accounts.example.com/x"})")),
      Lines{
          R"(the Hytale extension's "signInHost" has to be a plain host name, and "accounts.example.com/x" is not.)"});
}

TEST(HytaleValidateSettings, ConsoleSignIn) {
  EXPECT_EQ(problems_of(sound_with(R"({"consoleSignIn": null})")), Lines{});
  EXPECT_EQ(problems_of(sound_with(
                R"({"consoleSignIn": {"needed": "Not signed in", "command": "auth login",
                                                         "url": "accounts.example.com/device",
                                                         "done": "Signed in"}})")),
            Lines{});
  const Lines four = {R"(the Hytale extension's console sign-in needs its "needed".)",
                      R"(the Hytale extension's console sign-in needs its "command".)",
                      R"(the Hytale extension's console sign-in needs its "url".)",
                      R"(the Hytale extension's console sign-in needs its "done".)"};
  EXPECT_EQ(problems_of(sound_with(R"({"consoleSignIn": "text"})")), four);
  EXPECT_EQ(
      problems_of(
          sound_with(R"({"consoleSignIn": {"needed": "n", "command": "auth {x}\n", "url": "/device", "done": ""}})")),
      (Lines{R"(the Hytale extension's console sign-in needs its "done".)",
             "the Hytale extension's console sign-in command has to be one fixed "
             "line.",
             R"(the Hytale extension's console sign-in marker "/device" has to start with the sign-in site's host )"
             R"(name.)"}));
}

TEST(HytaleVendorHosts, SortedAndEachOnce) {
  json::Value settings = parsed(sound_with(R"({"signInHost": "accounts.example.com",
      "consoleSignIn": {"url": "Login.Example.com/device"}, "sessionUrl": "http://nope.example.com/"})"));
  EXPECT_EQ(hytale_vendor_hosts(settings),
            (Lines{"account.example.com", "accounts.example.com", "login.example.com", "oauth.example.com"}));
}

TEST(HytaleSettingsSchema, DescribesTheSettings) {
  json::Value schema = hytale_settings_schema();
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["required"],
            parsed(R"(["clientId", "scope", "deviceUrl", "tokenUrl", "profilesUrl", "sessionUrl"])"));
  EXPECT_EQ(schema["properties"]["consoleSignIn"]["type"], parsed(R"(["object", "null"])"));
  EXPECT_EQ(schema["properties"]["deviceUrl"], parsed(R"({"type": "string", "pattern": "^https://"})"));
  EXPECT_TRUE(schema["properties"]["signInHost"]["description"].get<std::string>().starts_with(
      "A host whose subdomains may be shown as sign-in links"));
  EXPECT_EQ(schema["properties"]["consoleSignIn"]["properties"].size(), 5u);
}

}  // namespace
}  // namespace vantrel::core::extensions
