#include "core/minecraft/modpack/index_mods.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::minecraft {
namespace {

json::Value index_json(std::string_view text) { return *json::parse_value(text); }

const std::string kSha1(40, '1');
const std::string kSha512(128, '5');

TEST(IndexMods, TakesModsWithACheckableAddressOnAnAcceptedHost) {
  const json::Value index = index_json(R"({"files":[
    {"path":"mods\\a.jar","hashes":{"sha1":")" +
                                       kSha1 + R"(","sha512":")" + kSha512 + R"("},
     "downloads":[5,"https://elsewhere.example/a.jar","https://cdn.modrinth.com/data/AANobbMI/versions/v1/a.jar"]},
    {"path":"resourcepacks/r.zip","hashes":{"sha1":")" +
                                       kSha1 + R"("},"downloads":["https://cdn.modrinth.com/r.zip"]},
    {"path":"mods/b.jar","hashes":{"sha512":")" +
                                       kSha512 + R"("},"downloads":["https://github.com/o/r/b.jar"]},
    {"path":"mods/unchecked.jar","downloads":["https://cdn.modrinth.com/data/X/versions/1/unchecked.jar"]},
    {"path":"mods/foreign.jar","hashes":{"sha1":")" +
                                       kSha1 + R"("},"downloads":["https://elsewhere.example/f.jar"]},
    {"path":"Mods/c.jar","hashes":{"sha1":")" +
                                       kSha1 + R"("},"downloads":["https://cdn.modrinth.com/c.jar"]},
    {"path":7},
    {"path":"mods/a.jar","hashes":{"sha1":"later"}},
    {"path":"mods/port.jar","hashes":{"sha1":"x"},"downloads":["https://cdn.modrinth.com:8443/data/PRT/versions/2/port.jar"]},
    {"path":"mods/flat.jar","hashes":{"sha1":"x"},"downloads":["https://cdn.modrinth.com/data/FLAT/port.jar"]}
  ]})");

  const IndexMods mods = collect_index_mods(index, false);
  ASSERT_EQ(mods.files.size(), 7u);
  EXPECT_EQ(mods.files[0], (PackFile{"mods/a.jar", kSha512, "https://cdn.modrinth.com/data/AANobbMI/versions/v1/a.jar",
                                     "AANobbMI", std::nullopt}));
  EXPECT_EQ(mods.files[1],
            (PackFile{"mods/b.jar", kSha512, "https://github.com/o/r/b.jar", std::nullopt, std::nullopt}));
  EXPECT_EQ(mods.files[2].path, "mods/unchecked.jar");
  EXPECT_EQ(mods.files[2].url, std::nullopt);
  EXPECT_EQ(mods.files[3].url, std::nullopt);
  EXPECT_EQ(mods.files[4].path, "mods/a.jar");
  EXPECT_EQ(mods.files[5].project_id, "PRT");
  EXPECT_EQ(mods.files[6].project_id, std::nullopt);
  EXPECT_EQ(mods.sha1_by_file.at("a.jar"), "later");
  EXPECT_EQ(mods.sha512_by_file.at("b.jar"), kSha512);
  EXPECT_FALSE(mods.sha1_by_file.contains("unchecked.jar"));

  // A local pack takes any https host for a file whose index gives its SHA-1.
  const IndexMods local = collect_index_mods(index, true);
  EXPECT_EQ(local.files[0].url, "https://elsewhere.example/a.jar");
  EXPECT_EQ(local.files[0].project_id, std::nullopt);
  EXPECT_EQ(local.files[3].url, "https://elsewhere.example/f.jar");
  EXPECT_EQ(local.files[2].url, std::nullopt);
}

TEST(IndexMods, AnIndexWithoutAListOfFilesHasNoMods) {
  for (std::string_view text : {"{}", R"({"files":{}})", "[]", R"({"files":[]})", "null"}) {
    EXPECT_TRUE(collect_index_mods(index_json(text), false).files.empty()) << text;
  }
  EXPECT_EQ(pack_file_name("mods/sub/a.jar"), "a.jar");
  EXPECT_EQ(pack_file_name("mods/"), "");
}

}  // namespace
}  // namespace vantrel::core::minecraft
