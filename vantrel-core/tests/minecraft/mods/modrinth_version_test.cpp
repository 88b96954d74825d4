#include "core/minecraft/mods/modrinth_version.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"

namespace vantrel::core::minecraft {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

// A version object shaped like Modrinth's API v2 answers, with one primary file.
std::string version_object(const std::string& id, const std::string& type) {
  return R"({"id":")" + id + R"(","project_id":"P7dR8mSH","version_type":")" + type +
         R"(","files":[{"url":"https://cdn.example/)" + id + R"(.jar","filename":")" + id +
         R"(.jar","primary":true,"hashes":{"sha1":"0123456789abcdef0123456789abcdef01234567"}}],"dependencies":[]})";
}

TEST(ReadModrinthVersion, ChoosesReleaseOverBetaOverTheFirstEntry) {
  struct Case {
    std::string list;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {"[" + version_object("a1", "alpha") + "," + version_object("a2", "alpha") + "]", "a1"},
      {"[" + version_object("a1", "alpha") + "," + version_object("b1", "beta") + "]", "b1"},
      {"[" + version_object("b1", "beta") + "," + version_object("a1", "alpha") + "," +
           version_object("r1", "release") + "," + version_object("r2", "release") + "]",
       "r1"},
      {"[" + version_object("a1", "alpha") + "," + R"({"version_type":"release"})" + "]", std::nullopt},
      {"[7," + version_object("a1", "alpha") + "]", std::nullopt},
      {"[]", std::nullopt},
      {version_object("x9", "alpha"), "x9"},
      {"\"x9\"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ModrinthVersion> read = read_modrinth_version(parse(c.list));
    EXPECT_EQ(read ? std::optional(read->id) : std::nullopt, c.id) << c.list;
  }
}

TEST(ReadModrinthVersion, KeepsThePrimaryFileTheCheckedSha1AndTheRequiredDependencies) {
  const json::Value value = parse(R"({
    "id": "tFw0iWAk", "project_id": "AANobbMI", "version_type": "release",
    "files": [
      {"url": "https://cdn.example/a-sources.jar", "filename": "a-sources.jar", "primary": false},
      {"url": "https://cdn.example/a-dev.jar", "filename": "a-dev.jar", "primary": "true"},
      {"url": "https://cdn.example/a.jar", "filename": "a.jar", "primary": true,
       "hashes": {"sha1": "0123456789ABCDEF0123456789ABCDEF01234567", "sha512": "00"}}
    ],
    "dependencies": [
      {"project_id": "P7dR8mSH", "dependency_type": "required"},
      {"project_id": "mOgUt4GM", "dependency_type": "optional"},
      {"project_id": null, "version_id": "x", "dependency_type": "required"},
      {"dependency_type": "required"},
      {"project_id": "Ha28R6CL", "dependency_type": "Required"},
      {"project_id": "P7dR8mSH", "dependency_type": "required"},
      "P7dR8mSH"
    ]})");
  EXPECT_EQ(read_modrinth_version(value), (ModrinthVersion{"AANobbMI",
                                                           "tFw0iWAk",
                                                           "https://cdn.example/a.jar",
                                                           "a.jar",
                                                           {"P7dR8mSH", "P7dR8mSH"},
                                                           "0123456789abcdef0123456789abcdef01234567"}));
}

TEST(ReadModrinthVersion, DropsBadHashesButNeedsItsIdsAndFile) {
  const std::string base = R"("id":"v","project_id":"p","files":[{"url":"u","filename":"f")";
  struct Case {
    std::string text;
    bool read;
    std::optional<std::string> sha1;
  };
  const Case cases[] = {
      {"{" + base + R"(,"hashes":{"sha1":"0123456789abcdef0123456789abcdef0123456"}}]})", true, std::nullopt},
      {"{" + base + R"(,"hashes":{"sha1":"0123456789abcdef0123456789abcdef0123456g"}}]})", true, std::nullopt},
      {"{" + base + R"(,"hashes":{"sha1":7}}]})", true, std::nullopt},
      {"{" + base + R"(,"hashes":"0123456789abcdef0123456789abcdef01234567"}]})", true, std::nullopt},
      {"{" + base + R"(}],"dependencies":{"a":1}})", true, std::nullopt},
      {R"({"id":"v","project_id":"p","files":[]})", false, std::nullopt},
      {R"({"id":"v","project_id":"p","files":{}})", false, std::nullopt},
      {R"({"id":"v","project_id":null,"files":[{"url":"u","filename":"f"}]})", false, std::nullopt},
      {R"({"id":1,"project_id":"p","files":[{"url":"u","filename":"f"}]})", false, std::nullopt},
      {R"({"id":"v","project_id":"p","files":[{"url":"u"}]})", false, std::nullopt},
      {R"({"id":"v","project_id":"p","files":["u"]})", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ModrinthVersion> read = read_modrinth_version(parse(c.text));
    ASSERT_EQ(read.has_value(), c.read) << c.text;
    if (read) {
      EXPECT_EQ(read->sha1, c.sha1) << c.text;
      EXPECT_TRUE(read->dependencies.empty());
    }
  }
}

TEST(ValidSha1, AcceptsFortyHexDigitsOfEitherCase) {
  EXPECT_EQ(valid_sha1("0123456789abcdefABCDEF0123456789abcdefAB"), "0123456789abcdefABCDEF0123456789abcdefAB");
  EXPECT_EQ(valid_sha1("0123456789abcdefABCDEF0123456789abcdefA"), std::nullopt);
  EXPECT_EQ(valid_sha1("0123456789abcdefABCDEF0123456789abcdefABC"), std::nullopt);
  EXPECT_EQ(valid_sha1("0123456789abcdefABCDEF0123456789abcdefAg"), std::nullopt);
  EXPECT_EQ(valid_sha1(std::nullopt), std::nullopt);
}

TEST(ModrinthDependencyFilter, StepsThroughTheRequiredProjectIds) {
  const json::Value list = parse(R"([
    {"project_id":"a","dependency_type":"required"},
    {"project_id":"b","dependency_type":"embedded"},
    {"project_id":"c","dependency_type":"required"}])");
  const auto& items = list.get_ref<const json::Value::array_t&>();
  std::size_t position = 0;
  EXPECT_EQ(modrinth_dependency_filter(items, position), "a");
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(modrinth_dependency_filter(items, position), "c");
  EXPECT_EQ(position, 3u);
  EXPECT_EQ(modrinth_dependency_filter(items, position), std::nullopt);
  EXPECT_EQ(collect_dependency_ids(items), (std::vector<std::string>{"a", "c"}));
}

TEST(ModrinthVersionMatches, NeedsTheLoaderTheMinecraftVersionAndNoArchiving) {
  const json::Value list = parse(R"([
    {"id":"fabric-only","loaders":["fabric"],"game_versions":["1.20.1"]},
    {"id":"quilt-only","loaders":["quilt"],"game_versions":["1.20.1"]},
    {"id":"archived","loaders":["fabric","quilt"],"game_versions":["1.20.1"],"status":"archived"},
    {"id":"other-version","loaders":["fabric","quilt"],"game_versions":["1.20"]},
    {"id":"listed","loaders":["quilt","fabric"],"game_versions":["1.20.1"],"status":"listed"},
    {"id":"loader-text","loaders":"fabric","game_versions":["1.20.1"]},
    "fabric"])");
  const auto& items = list.get_ref<const json::Value::array_t&>();
  auto all_matches = [&](std::string_view loader, std::string_view minecraft) {
    std::vector<std::string> ids;
    std::size_t position = 0;
    while (const json::Value* match = modrinth_version_matches(items, position, loader, minecraft)) {
      ids.push_back(match->at("id").get<std::string>());
    }
    EXPECT_EQ(position, items.size());
    return ids;
  };
  EXPECT_EQ(all_matches("quilt", "1.20.1"), (std::vector<std::string>{"fabric-only", "quilt-only", "listed"}));
  EXPECT_EQ(all_matches("fabric", "1.20.1"), (std::vector<std::string>{"fabric-only", "listed"}));
  EXPECT_EQ(all_matches("Fabric", "1.20.1"), std::vector<std::string>{});
  EXPECT_EQ(all_matches("fabric", "1.20"), std::vector<std::string>{"other-version"});
}

TEST(SplitEntryList, CutsAtCommasAndLineFeedsAndTrims) {
  EXPECT_EQ(split_entry_list("a, b,\nc\r\n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(split_entry_list(" sodium ,, lithium\n\n\u3000iris\u3000"),
            (std::vector<std::string>{"sodium", "lithium", "iris"}));
  EXPECT_EQ(split_entry_list(" , \n ,"), std::vector<std::string>{});
  EXPECT_EQ(split_entry_list("a;b c"), std::vector<std::string>{"a;b c"});
}

TEST(DistinctMapValues, GivesEachValueOnceInByteOrder) {
  EXPECT_EQ(distinct_map_values({{"x", "b"}, {"y", "B"}, {"z", "b"}, {"w", "a"}}),
            (std::set<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(distinct_map_values({}).empty());
}

}  // namespace
}  // namespace vantrel::core::minecraft
