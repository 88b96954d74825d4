#include "core/minecraft/modpack/install_aids.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vantrel::core::minecraft {
namespace {

TEST(BindSettings, TakesOnlyTheThreeKeysAsWrittenWithTheRestOfTheLine) {
  struct Case {
    std::string text;
    std::vector<BindSetting> settings;
  };
  const Case cases[] = {
      {"port=25\n#port=1\nbind_address=", {{"port", "25"}, {"bind_address", ""}}},
      {"voice_host=a=b\n", {{"voice_host", "a=b"}}},
      {"port=24454\r\nvoice_host=voice.example\r\nmax_voice_distance=48\r\n",
       {{"port", "24454"}, {"voice_host", "voice.example"}}},
      {" port=1\nPort=2\nport =3\nport\nport=4\nport=5", {{"port", "4"}, {"port", "5"}}},
      {"port=1\r", {{"port", "1\r"}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_server_bind_settings(c.text), c.settings) << c.text;
}

TEST(DownloadHostAllowed, AcceptsTheFourHostsOverHttpsAndAnyHostOnlyForCheckedLocalFiles) {
  const std::optional<std::string> sha1 = std::string(40, 'a');
  struct Case {
    json::Value address;
    bool local_pack;
    std::optional<std::string> sha1;
    bool accepted;
  };
  const Case cases[] = {
      {"https://cdn.modrinth.com/data/AABB/versions/1/a.jar", false, std::nullopt, true},
      {"https://GITHUB.com:8443/o/r/releases/a.jar", false, std::nullopt, true},
      {"https://raw.githubusercontent.com/o/r/a.jar", false, std::nullopt, true},
      {"https://gitlab.com/o/r/a.jar", false, std::nullopt, true},
      {"http://cdn.modrinth.com/a.jar", false, std::nullopt, false},
      {"http://cdn.modrinth.com/a.jar", true, sha1, false},
      {"https://files.example.com/a.jar", false, sha1, false},
      {"https://files.example.com/a.jar", true, std::nullopt, false},
      {"https://files.example.com/a.jar", true, sha1, true},
      {"https://evil.cdn.modrinth.com/a.jar", false, std::nullopt, false},
      {"https://user@cdn.modrinth.com/a.jar", false, std::nullopt, false},
      {"https://user@cdn.modrinth.com/a.jar", true, sha1, false},
      {"https:///a.jar", true, sha1, false},
      {json::Value(5), true, sha1, false},
      {json::Value(nullptr), false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    const auto allowed = download_host_allowed(c.local_pack, c.sha1, c.address);
    EXPECT_EQ(allowed.has_value(), c.accepted) << c.address.dump() << " local=" << c.local_pack;
    if (allowed) {
      EXPECT_EQ(*allowed, c.address.get<std::string>());
    }
  }
}

}  // namespace
}  // namespace vantrel::core::minecraft
