#include "core/text/vdf.hpp"

#include <gtest/gtest.h>

#include "support/oracle_run.hpp"

namespace vantrel::core::vdf {
namespace {

VdfNode text(std::string key, std::string value) { return VdfNode{std::move(key), std::move(value)}; }
VdfNode section(std::string key, VdfSection body) { return VdfNode{std::move(key), std::move(body)}; }

std::string nested(std::size_t levels) {
  std::string out;
  for (std::size_t i = 0; i < levels; ++i) out += "\"s\" { ";
  out += "\"k\" \"v\" ";
  for (std::size_t i = 0; i < levels; ++i) out += "} ";
  return out;
}

TEST(Vdf, ReadsDocuments) {
  struct Case {
    std::string name;
    std::string input;
    VdfSection expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"only marks, space and comments", "\xEF\xBB\xBF\xEF\xBB\xBF \t\r\n// note\n\xC2\xA0// last", {}},
      {"quoted pair", R"("key" "value")", {text("key", "value")}},
      {"unquoted pair", "key value", {text("key", "value")}},
      {"separated by line breaks and tabs", "key\n\t\r\nvalue", {text("key", "value")}},
      {"separated by Unicode space", "key\xE3\x80\x80value", {text("key", "value")}},
      {"quote ends an unquoted text", "key\"value\"", {text("key", "value")}},
      {"empty section", "s {}", {section("s", {})}},
      {"empty quoted key and value", R"("" "")", {text("", "")}},
      {"duplicate keys kept in order",
       R"(s { a 1 A 2 a 3 })",
       {section("s", {text("a", "1"), text("A", "2"), text("a", "3")})}},
      {"escapes", R"(k "a\\b\q\"c\nd\te")", {text("k", "a\\bq\"c\nd\te")}},
      {"quoted value spans lines", "k \"line one\nline two\"", {text("k", "line one\nline two")}},
      {"slashes inside an unquoted text", "url http://host/path", {text("url", "http://host/path")}},
      {"single slash starts a text", "k /v", {text("k", "/v")}},
      {"comment at a token start", "k v//c\nx y", {text("k", "v//c"), text("x", "y")}},
      {"comment between key and value", "k // c\n v", {text("k", "v")}},
      {"several top-level sections",
       "a { x 1 } b { y 2 }",
       {section("a", {text("x", "1")}), section("b", {text("y", "2")})}},
      {"no escapes in unquoted text", R"(k a\nb)", {text("k", R"(a\nb)")}},
  };
  for (const auto& c : cases) {
    auto got = parse_vdf(c.input);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.name;
  }
}

TEST(Vdf, RefusesBrokenDocuments) {
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"("key" "value)", "a quoted string never ends"},
      {R"("key" "value\)", "a quoted string never ends"},
      {"{ k v }", "a section with no name"},
      {"s { { k v } }", "a section with no name"},
      {R"("lonely")", "\"lonely\" has no value"},
      {"s { k }", "\"k\" has no value"},
      {"s { k v", "a section never closes"},
      {"s { t { k v }", "a section never closes"},
      {"k v }", "unexpected `}`"},
      {"}", "unexpected `}`"},
      {nested(17), "nested too deeply"},
  };
  for (const auto& c : cases) {
    auto got = parse_vdf(c.input);
    ASSERT_FALSE(got.has_value()) << c.input;
    EXPECT_EQ(got.error(), c.message) << c.input;
  }
}

TEST(Vdf, ReadsSixteenNestedSections) {
  auto got = parse_vdf(nested(16));
  ASSERT_TRUE(got.has_value()) << got.error();
  const VdfSection* body = &*got;
  for (int level = 0; level < 16; ++level) {
    ASSERT_EQ(body->size(), 1u);
    body = &std::get<VdfSection>((*body)[0].value);
  }
  EXPECT_EQ(*body, VdfSection{text("k", "v")});
}

TEST(Vdf, SectionReaderLeavesTheClosingBraceToItsCaller) {
  std::vector<VdfToken> tokens = {{VdfToken::Kind::text, "k"},
                                  {VdfToken::Kind::text, "v"},
                                  {VdfToken::Kind::close, ""},
                                  {VdfToken::Kind::text, "after"}};
  std::size_t position = 0;
  auto body = parse_vdf_section(tokens, position, 3);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, VdfSection{text("k", "v")});
  EXPECT_EQ(position, 2u);
  position = 0;
  EXPECT_EQ(parse_vdf_section(tokens, position, 17).error(), "nested too deeply");
}

const VdfNode* find_first(const VdfSection& nodes, std::string_view key) {
  for (const auto& n : nodes) {
    if (n.key.size() == key.size() && std::equal(key.begin(), key.end(), n.key.begin(),
                                                 [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &n;
    }
  }
  return nullptr;
}

// The client manifest the steamcmd fetcher reads: the Linux section, its version, and a
// plain file name for every package.
TEST(Vdf, ReadsTheSteamcmdClientManifest) {
  auto manifest = parse_vdf(test::read_file(std::string(VANTREL_TEST_DATA) + "/steam_cmd_linux_manifest.vdf"));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  ASSERT_EQ(manifest->size(), 1u);
  const VdfNode* linux_section = find_first(*manifest, "STEAM_CMD_LINUX");
  ASSERT_NE(linux_section, nullptr);
  const auto& body = std::get<VdfSection>(linux_section->value);
  EXPECT_EQ(std::get<std::string>(find_first(body, "version")->value), "1716584664");

  std::vector<std::string> files;
  for (const auto& package : body) {
    if (!package.is_section()) continue;
    const VdfNode* file = find_first(std::get<VdfSection>(package.value), "file");
    ASSERT_NE(file, nullptr) << package.key;
    files.push_back(std::get<std::string>(file->value));
    EXPECT_TRUE(is_plain_file_name(files.back())) << files.back();
  }
  ASSERT_EQ(files.size(), 5u);
  // Duplicate package keys stay separate; the first is the one a lookup finds.
  EXPECT_EQ(
      std::get<std::string>(find_first(std::get<VdfSection>(find_first(body, "runtime_linux")->value), "file")->value),
      "runtime_linux.zip.ffeeddccbbaa99887766554433221100ffeeddcc");
  EXPECT_EQ(std::get<std::string>(
                find_first(std::get<VdfSection>(find_first(body, "steamcmd_linux")->value), "executable")->value),
            "linux32/steamcmd");
}

TEST(Vdf, TellsPlainFileNames) {
  struct Case {
    std::string name;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"bins_linux.zip.0f4c", true},
      {"with spaces.zip", true},
      {"caf\xC3\xA9.zip", true},
      {"...", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"C:x", false},
      {"a\tb", false},
      {"a\x7F", false},
      {"a\xC2\x85", false},
      {"a\xC2\x9F"
       "b",
       false},
      {"a\xC2\xA0"
       "b",
       true},
      {"/", false},
      {"../x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_file_name(c.name), c.plain) << c.name;
}

}  // namespace
}  // namespace vantrel::core::vdf
