#include "core/minecraft/mods/fabric_compat.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::minecraft {
namespace {

using Pre = std::vector<PreReleaseIdentifier>;

ModVersion fabric_version_of(std::string_view text) {
  auto parsed = parse_mod_version(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(ModVersion{});
}

TEST(ParseModVersion, Table) {
  struct Case {
    std::string text;
    std::optional<ModVersion> version;
  };
  const Case cases[] = {
      {"1.0.0+build.5", ModVersion{{1, 0, 0}, std::nullopt}},
      {"1.0.0-rc.1", ModVersion{{1, 0, 0}, Pre{std::string("rc"), std::uint64_t{1}}}},
      {"01.2", ModVersion{{1, 2}, std::nullopt}},
      {"7", ModVersion{{7}, std::nullopt}},
      {"1.0-rc-1+a-b", ModVersion{{1, 0}, Pre{std::string("rc-1")}}},
      {"1.0-a..1x", ModVersion{{1, 0}, Pre{std::string("a"), std::string(), std::string("1x")}}},
      {"1.0-18446744073709551616", ModVersion{{1, 0}, Pre{std::string("18446744073709551616")}}},
      {"18446744073709551615", ModVersion{{18446744073709551615u}, std::nullopt}},
      {"18446744073709551616", std::nullopt},
      {"1.0.0-", std::nullopt},
      {"1.0.0-+meta", std::nullopt},
      {"1..2", std::nullopt},
      {".5", std::nullopt},
      {"1.", std::nullopt},
      {"1.0a", std::nullopt},
      {"-rc", std::nullopt},
      {"+5", std::nullopt},
      {"", std::nullopt},
      {" 1.0", std::nullopt},
      {"v1.0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_mod_version(c.text), c.version) << c.text;
}

TEST(CompareModVersions, Table) {
  struct Case {
    std::string a;
    std::string b;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {"1.0.0-alpha", "1.0.0", std::strong_ordering::less},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", std::strong_ordering::less},
      {"1.0.0-2", "1.0.0-rc", std::strong_ordering::less},
      {"1.0.0-alpha", "1.0.0-alpha.1", std::strong_ordering::less},
      {"1.0.0-10", "1.0.0-9", std::strong_ordering::greater},
      {"1.0.0-Beta", "1.0.0-alpha", std::strong_ordering::less},  // bytes: 'B' before 'a'
      {"1.0", "1.0.0", std::strong_ordering::equal},
      {"1.0.0+a", "1.0.0+b", std::strong_ordering::equal},
      {"1.0-rc.1", "1.0.0-rc.1", std::strong_ordering::equal},
      {"1.10", "1.9.9", std::strong_ordering::greater},
      {"2", "1.99", std::strong_ordering::greater},
      {"1.0.1-alpha", "1.0.0", std::strong_ordering::greater},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_mod_versions(fabric_version_of(c.a), fabric_version_of(c.b)), c.order) << c.a << " vs " << c.b;
  }
}

TEST(VersionConstraintMatches, Table) {
  struct Case {
    std::string constraint;
    std::string installed;
    bool matches;
  };
  const Case cases[] = {
      {"<1.5 >=1.2", "1.3", true},
      {"<1.5 >=1.2", "1.5", false},
      {"<1.5 >=1.2", "1.1.9", false},
      {"<1.5\u3000>=1.2", "1.3", true},  // ideographic space separates too
      {"  >1.0\t", "1.0.1", true},
      {">1.0", "1.0.0", false},
      {"<=1.0", "1.0.0", true},
      {"<1.0", "1.0.0-rc.1", true},
      {"=1.0", "1.0.0+build", true},
      {"1.0", "1.0.0", true},
      {"1.0", "1.0.1", false},
      {"*", "0.0.1-alpha", true},
      {"* >2", "1.0", false},
      {"", "1.0", false},
      {"   ", "1.0", false},
      {"^1.0", "1.0", false},
      {"~1.0", "1.0", false},
      {"1.x", "1.0", false},
      {"==1.0", "1.0", false},
      {"<>1.0", "1.0", false},
      {"<", "1.0", false},
      {">=1.0 junk", "2.0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(version_constraint_matches(c.constraint, fabric_version_of(c.installed)), c.matches)
        << "'" << c.constraint << "' on " << c.installed;
  }
}

FabricModEntry fabric_mod(std::string id, std::string version, std::map<std::string, json::Value> breaks = {}) {
  return FabricModEntry{std::move(id), std::move(version), std::move(breaks)};
}

TEST(ParseVersionPredicates, ListsEachConflictOnceInDeclarationOrder) {
  const std::vector<FabricModEntry> mods{
      fabric_mod("a", "1.0",
                 {{"c", "*"},                                       // keys in byte order: "c" before "d"
                  {"d", json::Value::array({1, "  2.0 ", "3.0"})},  // a number never matches; strings trimmed
                  {"missing", "*"}}),
      fabric_mod("b", "not a version", {{"a", "<2"}, {"b", "*"}}),  // "b" itself does not parse: no pair
      fabric_mod("c", "1.0", {{"c", ">=1.0"}, {"a", json::Value::array({"1.0", "1.0"})}}),
      fabric_mod("d", "2.0", {{"a", 1.0}, {"b", "*"}}),
      fabric_mod("c", "5.0", {{"d", "<1"}}),  // the second "c" is never named, but declares
  };
  const std::vector<FabricConflict> expected{{0, 2}, {0, 3}, {1, 0}, {2, 0}, {2, 2}};
  EXPECT_EQ(parse_version_predicates(mods), expected);

  // "d" at 2.0 only breaks through the array's second element.
  std::vector<FabricModEntry> changed = mods;
  changed[3].version = "3.0";
  EXPECT_EQ(parse_version_predicates(changed), expected);
  changed[3].version = "4.0";
  EXPECT_EQ(parse_version_predicates(changed), (std::vector<FabricConflict>{{0, 2}, {1, 0}, {2, 0}, {2, 2}}));
  EXPECT_TRUE(parse_version_predicates({}).empty());
}

TEST(CheckFabricCompat, TakesACandidateOnlyWhenTheConflictsStrictlyShrink) {
  // lib 1.0 is broken by both "x" and "y"; "z" breaks nothing yet.
  const std::vector<FabricModEntry> mods{
      fabric_mod("lib", "1.0"),
      fabric_mod("x", "1.0", {{"lib", "<2"}}),
      fabric_mod("y", "1.0", {{"lib", "<1.5"}}),
      fabric_mod("z", "1.0", {{"other", "*"}}),
      fabric_mod("other", "1.0"),
  };
  ASSERT_EQ(parse_version_predicates(mods).size(), 3u);
  struct Case {
    std::string what;
    std::size_t index;
    FabricModEntry candidate;
    bool accepted;
  };
  const Case cases[] = {
      {"a newer lib leaves only x's conflict", 0, fabric_mod("lib", "1.6"), true},
      {"a lib all accept", 0, fabric_mod("lib", "2.0"), true},
      {"another id", 0, fabric_mod("lib2", "2.0"), false},
      {"same count", 0, fabric_mod("lib", "1.2"), false},
      {"one gone, a new one in its place", 1, fabric_mod("x", "2.0", {{"y", "*"}}), false},
      {"fewer but a new pair", 0, fabric_mod("lib", "2.0", {{"x", "*"}}), false},
      {"x stops breaking lib", 1, fabric_mod("x", "2.0"), true},
      {"an index past the end", 5, fabric_mod("lib", "2.0"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(check_fabric_compat(mods, c.index, c.candidate), c.accepted) << c.what;

  const std::vector<FabricModEntry> calm{fabric_mod("a", "1.0", {{"b", "<1"}}), fabric_mod("b", "1.0")};
  EXPECT_FALSE(check_fabric_compat(calm, 1, fabric_mod("b", "2.0")));
}

}  // namespace
}  // namespace vantrel::core::minecraft
