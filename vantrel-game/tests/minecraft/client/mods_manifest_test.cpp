#include "game/minecraft/client/mods_manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/digest/sha1.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;

TEST(ModsManifest, WritesTheGoldenTextWithOptionalKeysOnlyWhenSet) {
  ModsMeta meta{
      .managed = {"a.jar", "b \"quoted\".jar"},
      .resolvedSetHash = "0123abcd",
      .substitutions =
          {{"https://cdn.example/b",
            ModFile{
                .url = "https://cdn.example/b-old", .filename = "b-old.jar", .sha1 = std::nullopt, .pinned = false}},
           {"https://cdn.example/a",
            ModFile{.url = "https://cdn.example/a-old", .filename = "a-old.jar", .sha1 = "ff00", .pinned = true}}},
  };
  EXPECT_EQ(write_mods_meta_json(meta),
            "{\n"
            "  \"managed\": [\n"
            "    \"a.jar\",\n"
            "    \"b \\\"quoted\\\".jar\"\n"
            "  ],\n"
            "  \"resolvedSetHash\": \"0123abcd\",\n"
            "  \"substitutions\": {\n"
            "    \"https://cdn.example/a\": {\n"
            "      \"url\": \"https://cdn.example/a-old\",\n"
            "      \"filename\": \"a-old.jar\",\n"
            "      \"sha1\": \"ff00\",\n"
            "      \"pinned\": true\n"
            "    },\n"
            "    \"https://cdn.example/b\": {\n"
            "      \"url\": \"https://cdn.example/b-old\",\n"
            "      \"filename\": \"b-old.jar\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(write_mods_meta_json(ModsMeta{}),
            "{\n  \"managed\": [],\n  \"resolvedSetHash\": \"\",\n  "
            "\"substitutions\": {}\n}");

  auto again = read_mods_meta(write_mods_meta_json(meta));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, meta);
}

TEST(ModsManifest, ReadsMissingKeysEmptyAndRefusesDoubledKeysAndIncompleteSubstitutions) {
  auto empty = read_mods_meta(R"({"other": 1})");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_EQ(*empty, ModsMeta{});

  auto later_wins = read_mods_meta(
      R"({"substitutions": {"u": {"url": "first", "filename": "f.jar"}, "u": {"url": "second", "filename": "s.jar"}}})");
  ASSERT_TRUE(later_wins.has_value()) << later_wins.error();
  ASSERT_EQ(later_wins->substitutions.size(), 1u);
  EXPECT_EQ(later_wins->substitutions.at("u"),
            (ModFile{.url = "second", .filename = "s.jar", .sha1 = std::nullopt, .pinned = false}));

  for (const char *unreadable : {
           R"({"managed": [], "managed": []})",
           R"({"resolvedSetHash": "a", "resolvedSetHash": "a"})",
           R"({"substitutions": {"u": {"filename": "f.jar"}}})",
           R"({"substitutions": {"u": {"url": "x"}}})",
           R"({"substitutions": {"u": {"url": "x", "url": "y", "filename": "f.jar"}}})",
           R"({"managed": "a.jar"})",
           R"(["a.jar"])",
           "{",
       }) {
    EXPECT_FALSE(read_mods_meta(unreadable).has_value()) << unreadable;
  }
}

TEST(ModsManifest, TheSetDigestIgnoresOrderButNotMultiplicity) {
  auto mods = [](std::initializer_list<const char *> urls) {
    std::vector<ModFile> list;
    for (const char *url : urls)
      list.push_back(ModFile{.url = url, .filename = "x.jar", .sha1 = std::nullopt, .pinned = false});
    return list;
  };
  EXPECT_EQ(mod_set_digest({}), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(mod_set_digest(mods({"https://b", "https://a"})), core::digest::sha1_digest("https://a\nhttps://b"));
  EXPECT_EQ(mod_set_digest(mods({"https://a", "https://b"})), mod_set_digest(mods({"https://b", "https://a"})));
  EXPECT_NE(mod_set_digest(mods({"https://a", "https://a", "https://b"})),
            mod_set_digest(mods({"https://a", "https://b"})));
}

TEST(ModsManifest, ASubstitutionReplacesTheManagedNameAndKeepsTheDigest) {
  test::TempDir dir;
  const fs::path manifest = dir / ".vantrel-mods.json";
  test::write_file(manifest,
                   write_mods_meta_json(ModsMeta{
                       .managed = {"a-2.jar", "b.jar", "a-2.jar"}, .resolvedSetHash = "digest", .substitutions = {}}));
  const ModFile older{.url = "https://cdn.example/a-1.jar", .filename = "a-1.jar", .sha1 = "ab", .pinned = false};
  record_mod_substitution(dir.path(), "https://cdn.example/a-2.jar", "a-2.jar", older);
  auto meta = read_mods_meta(test::read_file(manifest));
  ASSERT_TRUE(meta.has_value()) << meta.error();
  EXPECT_EQ(meta->managed, (std::vector<std::string>{"b.jar", "a-1.jar"}));
  EXPECT_EQ(meta->resolvedSetHash, "digest");
  EXPECT_EQ(meta->substitutions.at("https://cdn.example/a-2.jar"), older);

  // Without a manifest one is started; an unreadable one is never replaced.
  test::TempDir fresh;
  record_mod_substitution(fresh.path(), "https://u", "old.jar", older);
  auto started = read_mods_meta(test::read_file(fresh / ".vantrel-mods.json"));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->managed, std::vector<std::string>{"a-1.jar"});

  test::write_file(manifest, "{");
  record_mod_substitution(dir.path(), "https://u", "b.jar", older);
  EXPECT_EQ(test::read_file(manifest), "{");
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
