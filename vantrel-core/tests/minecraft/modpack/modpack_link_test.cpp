#include "core/minecraft/modpack/modpack_link.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::minecraft {
namespace {

constexpr std::string_view kBase = "https://api.modrinth.com/v2";

ModpackLink api(std::string url, bool list) { return {ModpackLink::ApiLookup{std::move(url), list}}; }
ModpackLink archive(std::string location) {
  const std::string key = modpack_cache_key(location);
  return {ModpackArchive{std::move(location), key, std::nullopt}};
}
ModpackLink refused() { return {ModpackLink::Refused{std::string(kOnlyModrinthModpacks)}}; }

TEST(ModpackLink, ClassifiesPagesArchivesPathsAndRefusals) {
  const std::string featured = "/version?version_type=release&featured=true";
  struct Case {
    std::string text;
    ModpackLink link;
  };
  const Case cases[] = {
      {"  https://modrinth.com/modpack/fabulously-optimized?tab=versions \n",
       api(std::string(kBase) + "/project/fabulously-optimized" + featured, true)},
      {"https://modrinth.com/modpack/cobblemon/version/AbC12#x", api(std::string(kBase) + "/version/AbC12", false)},
      {"modrinth.com/modpack/cobblemon", api(std::string(kBase) + "/project/cobblemon" + featured, true)},
      {"http://modrinth.com/modpack/cobblemon/", api(std::string(kBase) + "/project/cobblemon" + featured, true)},
      {"https://modrinth.com/modpack/caf\xc3\xa9 pack",
       api(std::string(kBase) + "/project/caf%C3%A9%20pack" + featured, true)},
      {"https://modrinth.com/modpack/", api(std::string(kBase) + "/project/" + featured, true)},
      {"https://CDN.MODRINTH.COM/data/AbC/versions/1/pack.mrpack",
       archive("https://CDN.MODRINTH.COM/data/AbC/versions/1/pack.mrpack")},
      {" https://cdn.modrinth.com:443/p.mrpack ", archive("https://cdn.modrinth.com:443/p.mrpack")},
      {"http://cdn.modrinth.com/data/AbC/versions/1/pack.mrpack", refused()},
      {"https://cdn.modrinth.com.evil.example/p.mrpack", refused()},
      {"https://user@cdn.modrinth.com/p.mrpack", refused()},
      {"https://example.com/pack.mrpack", refused()},
      {"file:///tmp/pack.mrpack", refused()},
      {"C:\\Users\\me\\pack.mrpack", archive("C:\\Users\\me\\pack.mrpack")},
      {"packs/pack.mrpack", archive("packs/pack.mrpack")},
      {"", archive("")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_modrinth_modpack_link(c.text, kBase), c.link) << c.text;
}

TEST(ModpackLink, CacheKeyIsFnv1aOfTheTrimmedText) {
  EXPECT_EQ(modpack_cache_key(""), "cbf29ce484222325");
  EXPECT_EQ(modpack_cache_key("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(modpack_cache_key("foobar"), "85944171f73967e8");
  const auto first = std::get<ModpackArchive>(parse_modrinth_modpack_link(" packs/a.mrpack", kBase).form);
  const auto again = std::get<ModpackArchive>(parse_modrinth_modpack_link("packs/a.mrpack\t", kBase).form);
  EXPECT_EQ(first.cache_name, again.cache_name);
  EXPECT_EQ(first.cache_name.size(), 16u);
}

TEST(ModpackLink, AllVersionsAddressHasNoQuery) {
  EXPECT_EQ(modpack_all_versions_url(" https://modrinth.com/modpack/caf\xc3\xa9?x#y ", kBase),
            std::string(kBase) + "/project/caf%C3%A9/version");
  EXPECT_EQ(modpack_all_versions_url("https://modrinth.com/modpack/a/version/v1", "https://api.modrinth.com:9443/v2"),
            "https://api.modrinth.com:9443/v2/project/a/version");
  EXPECT_EQ(modpack_all_versions_url("https://cdn.modrinth.com/x.mrpack", kBase), std::nullopt);
}

std::string version(std::string id, std::string type, std::string files) {
  return R"({"id":")" + id + R"(","version_type":")" + type + R"(","files":)" + files + "}";
}
std::string file(std::string url, bool primary, std::string sha1 = "") {
  std::string hashes = sha1.empty() ? "" : R"(,"hashes":{"sha1":")" + sha1 + R"("})";
  return R"({"url":")" + url + R"(","primary":)" + (primary ? "true" : "false") + hashes + "}";
}

TEST(ModpackVersions, PicksReleaseThenBetaThenFirstAndThePrimaryFile) {
  const std::string sha(40, 'A');
  struct Case {
    bool list;
    std::string answer;
    std::expected<std::optional<ModpackArchive>, std::string> result;
  };
  const Case cases[] = {
      {true, "[]", std::optional<ModpackArchive>()},
      {true,
       "[" + version("a1", "alpha", "[" + file("u-a1", false) + "]") + "," +
           version("a2", "alpha", "[" + file("u-a2", false) + "]") + "]",
       ModpackArchive{"u-a1", "a1", std::nullopt}},
      {true,
       "[" + version("b1", "beta", "[" + file("u-b1", false) + "]") + "," +
           version("r1", "release", "[" + file("u-r1", false) + "]") + "]",
       ModpackArchive{"u-r1", "r1", std::nullopt}},
      {false, version("v", "alpha", "[" + file("first", false) + "," + file("main", true, sha) + "]"),
       ModpackArchive{"main", "v", std::string(40, 'a')}},
      {false, version("v", "release", "[" + file("first", false, std::string(39, 'a')) + "]"),
       ModpackArchive{"first", "v", std::nullopt}},
      {false, version("v", "release", "[" + file("first", false, std::string(39, 'a') + "g") + "]"),
       ModpackArchive{"first", "v", std::nullopt}},
      {true, "{}", std::unexpected("the modpack version list is not a list")},
      {true, "[7]", std::unexpected("the modpack version has no id")},
      {false, R"({"id":5,"files":[]})", std::unexpected("the modpack version has no id")},
      {false, R"({"id":"v"})", std::unexpected("the modpack version has no files")},
      {false, R"({"id":"v","files":{}})", std::unexpected("the modpack version has no files")},
      {false, R"({"id":"v","files":[]})", std::unexpected("the modpack version publishes no archive")},
      {false, R"({"id":"v","files":["x"]})", std::unexpected("the modpack version publishes no archive")},
      {false, R"({"id":"v","files":[{"url":7}]})", std::unexpected("the modpack version publishes no archive")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_modpack_versions(c.list, *json::parse_value(c.answer)), c.result) << c.answer;
  }
}

}  // namespace
}  // namespace vantrel::core::minecraft
