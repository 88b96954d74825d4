#include "core/descriptor/platform.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "descriptor/reading.hpp"

namespace vantrel::core::descriptor {
namespace {

using testing::compact;
using testing::read_as;

using testing::parsed;

// What sets these records apart from the common rules: the catch-all source, `extract`
// taking null in a runtime but not in a downloader, the downloader's required keys, and
// the widths of the runtime's numbers.
TEST(Runtime, ReadsItsParticularShapes) {
  const testing::ReadCase<Runtime> cases[] = {
      {"{}", "", [](const Runtime& r) { return r == Runtime{} && r.source == RuntimeSource::direct; }},
      {R"({"source": "itch.io"})", "", [](const Runtime& r) { return r.source == RuntimeSource::other; }},
      {R"({"source": "Steamcmd"})", "", [](const Runtime& r) { return r.source == RuntimeSource::other; }},
      {R"({"source": {"steamcmd": null}})", "", [](const Runtime& r) { return r.source == RuntimeSource::steamcmd; }},
      {R"({"source": null})", "invalid type: null, expected string or map"},
      {R"({"extract": null, "url": null, "signIn": null, "tool": null, "bootstrap": null})", "",
       [](const Runtime& r) { return r == Runtime{}; }},
      {R"({"extract": "tar"})", "unknown variant `tar`, expected `none` or `zip`"},
      {R"({"tool": {"url": "u", "sha256": "s", "extract": null, "exe": "e"}})",
       "invalid type: null, expected string or map"},
      {R"({"tool": {"url": "u", "sha256": "s", "exe": "e"}})", "",
       [](const Runtime& r) {
         return r.tool == Tool{"u", "s", ExtractKind::none, "e"};
       }},
      {R"({"tool": {"url": "u", "sha256": "s"}})", "missing field `exe`"},
      {R"({"tool": {"exe": "e", "sha256": "s"}})", "missing field `url`"},
      {R"({"tool": {}})", "missing field `url`"},
      {R"({"tool": []})", "invalid length 0, expected struct Tool with 4 elements"},
      {R"({"tool": ["u"]})", "invalid length 1, expected struct Tool with 4 elements"},
      {R"({"tool": ["u", "s"]})", "invalid length 3, expected struct Tool with 4 elements"},
      {R"({"tool": ["u", "s", "zip"]})", "invalid length 3, expected struct Tool with 4 elements"},
      {R"({"tool": ["u", "s", "zip", "e"]})", "",
       [](const Runtime& r) {
         return r.tool == Tool{"u", "s", ExtractKind::zip, "e"};
       }},
      {R"({"tool": ["u", "s", "zip", "e", null]})", "invalid length 5, expected fewer elements in array"},
      {R"({"tool": "downloader"})", R"(invalid type: string "downloader", expected struct Tool)"},
      {R"({"signIn": 1})", "invalid type: integer `1`, expected struct SignIn"},
      {R"({"bootstrap": true})", "invalid type: boolean `true`, expected struct Bootstrap"},
      {R"({"signIn": {}})", "", [](const Runtime& r) { return r.sign_in == SignIn{}; }},
      {R"({"appId": 4294967295, "size": 0})", "",
       [](const Runtime& r) { return r.app_id == 4294967295u && r.size == 0u; }},
      {R"({"appId": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"appId": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"appId": 7.0})", "invalid type: floating point `7.0`, expected u32"},
      {R"({"stripComponents": -2})", "invalid value: integer `-2`, expected u32"},
      {R"({"size": 18446744073709551615})", "", [](const Runtime& r) { return r.size == 18446744073709551615u; }},
      {R"({"size": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"sizeMb": 18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"args": null})", "invalid type: null, expected a sequence"},
      {R"({"versionArgs": ["-v", 2]})", "invalid type: integer `2`, expected a string"},
      {R"({"buildId": 17643051})", "invalid type: integer `17643051`, expected a string"},
      {R"(["steamcmd", null, null, null, null, null, null, 892970])", "",
       [](const Runtime& r) { return r.source == RuntimeSource::steamcmd && r.app_id == 892970u && !r.url; }},
      {R"(["direct", null, null, null, null, null, null, null, null, null, null, [], [], null, null])", "",
       [](const Runtime& r) { return r == Runtime{}; }},
      {R"(["direct", null, null, null, null, null, null, null, null, null, null, [], [], null, null, null])",
       "invalid length 16, expected fewer elements in array"},
  };
  testing::expect_read_cases<Runtime>(cases);
}

TEST(Platforms, AreHeldInByteOrderOfTheirKeys) {
  auto platforms = deserialize_platforms(
      parsed(R"({"win32-x64": {}, "linux-x64": {"runtime": [], "launch": []}, "linux-arm64": [], "Linux": {}})"));
  ASSERT_TRUE(platforms.has_value()) << platforms.error().message;
  std::vector<std::string> keys;
  for (const auto& [key, platform] : *platforms) {
    keys.push_back(key);
    EXPECT_TRUE(platform == Platform{}) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Linux", "linux-arm64", "linux-x64", "win32-x64"}));

  EXPECT_EQ(deserialize_platforms(parsed("null")).error().message, "invalid type: null, expected a map");
  EXPECT_EQ(deserialize_platforms(parsed(R"({"linux-x64": {"runtime": null}})")).error().message,
            "invalid type: null, expected struct Runtime");
  // The first failing platform in byte order is the one reported.
  EXPECT_EQ(
      deserialize_platforms(parsed(R"({"win32-x64": {"launch": 1}, "linux-x64": {"runtime": 2}})")).error().message,
      "invalid type: integer `2`, expected struct Runtime");
  EXPECT_EQ(deserialize_platforms(parsed(R"({"linux-x64": [{}, {}, {}]})")).error().message,
            "invalid length 3, expected fewer elements in array");
}

TEST(Runtime, PartReadersTakeNullAsNoneWhereTheKeyIsOptional) {
  EXPECT_EQ(testing::take(deserialize_tool(parsed("null"))), std::optional<Tool>{});
  EXPECT_EQ(testing::take(deserialize_sign_in(parsed("null"))), std::optional<SignIn>{});
  EXPECT_EQ(testing::take(deserialize_sign_in(parsed(R"(["https://example.com", "code:"])"))),
            std::optional<SignIn>(SignIn{"https://example.com", "code:"}));
  EXPECT_EQ(testing::take(deserialize_runtime_source(parsed(R"("vendor")"))), RuntimeSource::vendor);
  EXPECT_EQ(testing::take(deserialize_runtime_source(parsed(R"("anything")"))), RuntimeSource::other);
  EXPECT_EQ(deserialize_runtime_source(parsed("null")).error().message, "invalid type: null, expected string or map");
  EXPECT_EQ(testing::take(deserialize_extract_kind(parsed(R"({"zip": null})"))), ExtractKind::zip);
  EXPECT_EQ(deserialize_extract_kind(parsed("null")).error().message, "invalid type: null, expected string or map");
  auto runtime = deserialize_runtime(parsed(R"({"source": "bootstrap", "bootstrap": {}})"));
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(runtime->bootstrap, Bootstrap{});
}

}  // namespace
}  // namespace vantrel::core::descriptor
