#include "core/minecraft/version_info.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "support/typed_reads.hpp"

namespace vantrel::core::minecraft {
namespace {

using test::ReadCase;

const std::filesystem::path kData = std::filesystem::path(VANTREL_TEST_DATA) / "minecraft";

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> extra_keys(const json::OtherKeys& extra) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : extra) keys.push_back(key);
  return keys;
}

TEST(VersionInfoRead, TableOfDocuments) {
  const ReadCase cases[] = {
      {"{}", "missing field `id`", "missing field `id` at line 1 column 2"},
      {R"({"type":"release"})", "missing field `id`"},
      {R"({"id":"x"})", "missing field `type`", "missing field `type` at line 1 column 10"},
      {R"({"id":"x","Type":"release"})", "missing field `type`"},
      // A parsed value visits "id" first; the text meets "type" first.
      {R"({"type":1,"id":2})", "invalid type: integer `2`, expected a string",
       "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"id":"x","type":"r","mainClass":null})", "invalid type: null, expected a string"},
      {R"({"id":"x","type":"r","releaseTime":null})", "invalid type: null, expected a string"},
      {R"({"id":"x","type":"r","libraries":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"x","type":"r","libraries":{}})", "invalid type: map, expected a sequence"},
      {R"({"id":"x","type":"r","libraries":["g:a:1"]})", "invalid type: string \"g:a:1\", expected struct Library",
       "invalid type: string \"g:a:1\", expected struct Library at line 1 column 41"},
      {R"({"id":"x","type":"r","libraries":[]})", "(read)"},
      {R"({"id":"x","type":"r","arguments":null,"minecraftArguments":null,"assetIndex":null,"logging":null})",
       "(read)"},
      {R"({"id":"x","type":"r","arguments":{"game":null}})", "invalid type: null, expected a sequence"},
      {R"({"id":"x","type":"r","arguments":"a"})", "invalid type: string \"a\", expected struct Arguments"},
      {R"({"id":"x","type":"r","minecraftArguments":5})", "invalid type: integer `5`, expected a string"},
      {R"(["x","r"])", "invalid type: sequence, expected struct VersionInfo",
       "invalid type: sequence, expected struct VersionInfo at line 1 column 1"},
      {"null", "invalid type: null, expected struct VersionInfo"},
      // Only text can repeat a key: the value keeps the later one.
      {R"({"id":"a","type":"r","id":"b"})", "(read)", "duplicate field `id` at line 1 column 25"},
  };
  for (const auto& c : cases) test::expect_reads<VersionInfo>(c, version_info_from_value);
}

TEST(VersionInfoRead, DefaultsAndKeptValues) {
  auto both = test::read_both<VersionInfo>(
      R"({"id":"x","type":"r","assetIndex":5,"processors":"p","arguments":null,"data":{"b":1,"a":[]}})",
      version_info_from_value);
  ASSERT_TRUE(both.from_value.has_value()) << both.from_value.error().text();
  const VersionInfo& v = *both.from_value;
  EXPECT_EQ(v.mainClass, "");
  EXPECT_EQ(v.releaseTime, "");
  EXPECT_TRUE(v.libraries.empty());
  EXPECT_FALSE(v.arguments.has_value());
  EXPECT_FALSE(v.minecraftArguments.has_value());
  ASSERT_TRUE(v.assetIndex.has_value());
  EXPECT_EQ(json::write_compact(v.assetIndex->get()), "5");
  EXPECT_EQ(json::write_compact(v.processors->get()), "\"p\"");
  EXPECT_EQ(json::write_compact(v.data->get()), R"({"a":[],"b":1})");
  EXPECT_FALSE(v.logging.has_value());
  EXPECT_TRUE(v.extra.empty());
  EXPECT_EQ(*both.from_text, v);
}

TEST(VersionInfoRead, OtherKeysAreKeptByKeyAndNeverHoldAModelKey) {
  const char* text = R"({"downloads":{"client":{}},"id":"x","assets":"5","type":"r","javaVersion":{"majorVersion":17},)"
                     R"("inheritsFrom":"1.20.1","Type":"case","z":null,"assets":"later"})";
  auto both = test::read_both<VersionInfo>(text, version_info_from_value);
  ASSERT_TRUE(both.from_text.has_value()) << both.from_text.error().text();
  ASSERT_TRUE(both.from_value.has_value());
  EXPECT_EQ(*both.from_text, *both.from_value);
  const VersionInfo& v = *both.from_text;
  EXPECT_EQ(extra_keys(v.extra),
            (std::vector<std::string>{"Type", "assets", "downloads", "inheritsFrom", "javaVersion", "z"}));
  EXPECT_EQ(v.type, "r");
  // The later of a repeated other key wins, in text as in the parsed value.
  EXPECT_EQ(json::write_compact(v.extra.at("assets").get()), "\"later\"");
  EXPECT_TRUE(v.extra.at("z").is_null());
}

TEST(PartialVersionInfoRead, TableOfDocuments) {
  const ReadCase cases[] = {
      {"{}", "missing field `id`"},
      {R"({"id":"x"})", "(read)"},
      {R"({"id":"x","mainClass":null,"minecraftArguments":null,"data":null})", "(read)"},
      {R"({"id":"x","mainClass":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"x","type":null})", "invalid type: null, expected a string"},
      {R"({"id":"x","inheritsFrom":null})", "invalid type: null, expected a string"},
      {R"({"id":"x","libraries":null})", "invalid type: null, expected a sequence"},
      {R"(["x"])", "(read)"},
      {"[]", "invalid length 0, expected struct PartialVersionInfo with 11 elements",
       "invalid length 0, expected struct PartialVersionInfo with 11 elements at line 1 column 2"},
      {R"(["x","","","","",null,null,null,[],null,null,null])", "invalid length 12, expected fewer elements in array"},
      {R"(["x",5])", "invalid type: integer `5`, expected a string"},
      {"5", "invalid type: integer `5`, expected struct PartialVersionInfo"},
      {R"({"id":"a","id":"b"})", "(read)", "duplicate field `id` at line 1 column 14"},
  };
  for (const auto& c : cases) test::expect_reads<PartialVersionInfo>(c, partial_version_info_from_value);
}

TEST(PartialVersionInfoRead, AnIdAloneGivesEveryDefaultAndOtherKeysAreDropped) {
  PartialVersionInfo expected;
  expected.id = "x";
  for (const char* text : {R"({"id":"x"})", R"(["x"])", R"({"id":"x","assetIndex":{"id":"5"},"logging":{}})",
                           R"({"id":"x","mainClass":null,"libraries":[]})"}) {
    auto both = test::read_both<PartialVersionInfo>(text, partial_version_info_from_value);
    ASSERT_TRUE(both.from_value && both.from_text) << text;
    EXPECT_EQ(*both.from_value, expected) << text;
    EXPECT_EQ(*both.from_text, expected) << text;
  }
  auto profile = partial_version_info_from_value(*json::parse_value(R"({"id":"x","mainClass":""})"));
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->mainClass, std::optional<std::string>(""));
}

// Every document of launcher metadata that repeats no key reads the same through both
// roads, or fails through both.
TEST(VersionInfoRead, ValueAndTextAgreeOverTheCorpus) {
  std::vector<std::string> documents;
  for (const char* file : {"vanilla-1.20.1.json", "legacy-1.12.2.json", "fabric-loader-0.16.9.json",
                           "quilt-loader-0.27.1.json", "neoforge-21.1.77.json", "forge-1.12.2-14.23.5.2859.json"}) {
    documents.push_back(read_text(kData / file));
  }
  std::ifstream lines(kData / "corpus.jsonl");
  for (std::string line; std::getline(lines, line);) documents.push_back(line);
  ASSERT_GE(documents.size(), 30u);

  std::size_t versions = 0;
  std::size_t profiles = 0;
  for (const auto& doc : documents) {
    auto as_version = test::read_both<VersionInfo>(doc, version_info_from_value);
    EXPECT_EQ(as_version.from_value.has_value(), as_version.from_text.has_value()) << doc;
    if (as_version.from_value && as_version.from_text) {
      EXPECT_TRUE(*as_version.from_value == *as_version.from_text) << doc;
      ++versions;
    } else {
      // One fault per document: both roads name it alike.
      EXPECT_EQ(test::message(as_version.from_value), test::message(as_version.from_text)) << doc;
    }
    auto as_profile = test::read_both<PartialVersionInfo>(doc, partial_version_info_from_value);
    EXPECT_EQ(as_profile.from_value.has_value(), as_profile.from_text.has_value()) << doc;
    if (as_profile.from_value && as_profile.from_text) {
      EXPECT_TRUE(*as_profile.from_value == *as_profile.from_text) << doc;
      ++profiles;
    } else {
      EXPECT_EQ(test::message(as_profile.from_value), test::message(as_profile.from_text)) << doc;
    }
  }
  // The corpus holds readable versions and profiles, and failing documents.
  EXPECT_GE(versions, 18u);
  EXPECT_GE(profiles, 20u);
  EXPECT_LT(profiles, documents.size());
}

TEST(VersionInfoRead, LauncherMetadataShapesReadWhole) {
  auto vanilla = version_info_from_value(*json::parse_value(read_text(kData / "vanilla-1.20.1.json")));
  ASSERT_TRUE(vanilla.has_value()) << vanilla.error().text();
  EXPECT_EQ(vanilla->id, "1.20.1");
  EXPECT_EQ(vanilla->libraries.size(), 6u);
  ASSERT_TRUE(vanilla->arguments.has_value());
  EXPECT_EQ(vanilla->arguments->game.size(), 25u);
  EXPECT_EQ(vanilla->arguments->jvm.size(), 9u);
  EXPECT_EQ(extra_keys(vanilla->extra), (std::vector<std::string>{"assets", "complianceLevel", "downloads",
                                                                  "javaVersion", "minimumLauncherVersion"}));

  auto legacy = version_info_from_value(*json::parse_value(read_text(kData / "legacy-1.12.2.json")));
  ASSERT_TRUE(legacy.has_value()) << legacy.error().text();
  EXPECT_FALSE(legacy->arguments.has_value());
  ASSERT_TRUE(legacy->minecraftArguments.has_value());
  const Library& platform = legacy->libraries[2];
  ASSERT_TRUE(platform.natives.has_value());
  EXPECT_EQ(platform.natives->at("windows"), "natives-windows");
  EXPECT_EQ(extra_keys(platform.extra), (std::vector<std::string>{"extract"}));

  auto neoforge = partial_version_info_from_value(*json::parse_value(read_text(kData / "neoforge-21.1.77.json")));
  ASSERT_TRUE(neoforge.has_value()) << neoforge.error().text();
  EXPECT_EQ(neoforge->inheritsFrom, "1.21.1");
  EXPECT_FALSE(neoforge->libraries[1].include_in_classpath);
  ASSERT_TRUE(neoforge->processors.has_value());
  EXPECT_EQ(neoforge->processors->get().size(), 2u);

  auto forge = partial_version_info_from_value(*json::parse_value(read_text(kData / "forge-1.12.2-14.23.5.2859.json")));
  ASSERT_TRUE(forge.has_value()) << forge.error().text();
  EXPECT_FALSE(forge->processors.has_value());
  EXPECT_FALSE(forge->arguments.has_value());
  EXPECT_EQ(forge->libraries.size(), 5u);
}

}  // namespace
}  // namespace vantrel::core::minecraft
