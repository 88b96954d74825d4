#include "core/engine/safe_path.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::core::engine {
namespace {

TEST(SafeRelativePath, AcceptsOnlyPortableRelativeNames) {
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"saves/world", true},
      {"", false},
      {"/saves", false},
      {"saves/", false},
      {"a//b", false},
      {"./a", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {"a\\b", false},
      {"C:/x", false},
      {"world.", false},
      {"world ", false},
      {".hidden", true},
      {"AUX.dat", false},
      {"con.txt", false},
      {"Nul.tar.gz", false},
      {"com1.log", false},
      {"data/lpt9", false},
      {"lpt9", false},
      {"lpt0", true},
      {"COM10", true},
      {"com0", true},
      {"lpt", true},
      {"console", true},
      {"ＣＯＮ", true},  // full-width letters are not capitalised to ASCII
      {"a{b", false},
      {"a}b", false},
      {"a<b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"a\tb", false},
      {"a\u0085b", false},
      {"a\x7F"
       "b",
       false},
      {"a\u00A0b", true},
      {"wörld/日本", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_relative_path(c.path), c.safe) << c.path;
}

TEST(ServerPath, ReportsAbsoluteAndClimbingPaths) {
  struct Case {
    std::string path;
    std::string sentence;  // empty: nothing added
  };
  const Case cases[] = {
      {"", ""},
      {"/saves", "a saved game is given as \"/saves\", and it has to be inside the server's own folder."},
      {"\\data", "a saved game is given as \"\\data\", and it has to be inside the server's own folder."},
      {"D:data", "a saved game is given as \"D:data\", and it has to be inside the server's own folder."},
      {"data/../..", "a saved game is given as \"data/../..\", which points outside the server's own folder."},
      {"..\\x", "a saved game is given as \"..\\x\", which points outside the server's own folder."},
      {"..", "a saved game is given as \"..\", which points outside the server's own folder."},
      {"data/..x", ""},
      {"a//b", ""},
      {"a/./b", ""},
      {"con", ""},
      // The system cuts a path at its NUL: "..\0" would be used as "..".
      {std::string("..\0", 3), "a saved game holds a control character, which no file name may contain."},
      {std::string("data\0/../x", 10), "a saved game holds a control character, which no file name may contain."},
      {"run\tfolder", "a saved game holds a control character, which no file name may contain."},
      {"run\u0085", "a saved game holds a control character, which no file name may contain."},
      {"caf\u00e9 world", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> problems{"earlier"};
    check_server_path(c.path, "a saved game", problems);
    if (c.sentence.empty()) {
      EXPECT_EQ(problems, std::vector<std::string>{"earlier"}) << c.path;
    } else {
      EXPECT_EQ(problems, (std::vector<std::string>{"earlier", c.sentence})) << c.path;
    }
  }
}

TEST(PathOverlap, ComparesLowerCasedTextsAtSlashBoundaries) {
  struct Case {
    std::string a;
    std::string b;
    bool overlap;
  };
  const Case cases[] = {
      {"Saves", "saves", true},     {"saves", "saves/world", true}, {"saves/world", "saves", true},
      {"saves", "saves2", false},   {"saves/", "saves", true},      {"a/./b", "a/b", false},
      {"a\\b", "a/b", false},       {"ΟΔΟΣ/x", "οδος", true},  // final sigma on both sides
      {"İ", "i\u0307", true},                                  // one capital lower-cases to two characters
      {"STRASSE", "straße", false},                            // lower-casing, not case folding
      {"Ǆ/a", "ǆ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " / " << c.b;
}

// What the sorted search must find: each path against every path before it.
std::vector<bool> overlaps_by_every_pair(const std::vector<std::string_view>& paths) {
  std::vector<bool> overlaps(paths.size(), false);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (std::size_t j = 0; j < i && !overlaps[i]; ++j) overlaps[i] = paths_overlap(paths[i], paths[j]);
  }
  return overlaps;
}

std::vector<std::string_view> views(const std::vector<std::string>& texts) { return {texts.begin(), texts.end()}; }

TEST(PathOverlap, EarlierOverlapsOfAListAreThoseOfEveryPair) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<bool> overlaps;
  };
  const Case cases[] = {
      {{}, {}},
      {{"saves"}, {false}},
      {{"saves", "Saves", "SAVES"}, {false, true, true}},
      {{"saves/world", "saves"}, {false, true}},  // the one inside comes first
      {{"saves", "saves2", "saves-x", "saves.x", "saves0"}, {false, false, false, false, false}},
      {{"a/b/c", "x", "a", "a/b"}, {false, false, true, true}},
      {{"a/b", "a/c", "a"}, {false, false, true}},
      {{"saves/", "saves", "saves//x"}, {false, true, true}},
      {{"", "/", "/x"}, {false, true, true}},
      {{"İ/x", "i\u0307"}, {false, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overlaps_an_earlier_path(views(c.paths)), c.overlaps) << ::testing::PrintToString(c.paths);
    EXPECT_EQ(overlaps_by_every_pair(views(c.paths)), c.overlaps) << ::testing::PrintToString(c.paths);
  }

  // Random lists from pieces that sort right beside "/" ("-", ".", "0"), that differ only
  // in case, or that lower-case to more than one character.
  const std::vector<std::string> pieces = {"a", "A", "b", "/", "-", ".", "0", "é", "É", "İ", "i", "\u0307"};
  std::mt19937 random(20240611);
  for (int round = 0; round < 1000; ++round) {
    std::vector<std::string> paths(std::uniform_int_distribution<std::size_t>(0, 40)(random));
    for (std::string& path : paths) {
      const std::size_t length = std::uniform_int_distribution<std::size_t>(0, 6)(random);
      for (std::size_t k = 0; k < length; ++k) {
        path += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
      }
    }
    ASSERT_EQ(overlaps_an_earlier_path(views(paths)), overlaps_by_every_pair(views(paths)))
        << ::testing::PrintToString(paths);
  }
}

TEST(PathWithin, OnlyTheInnerMayBeLonger) {
  EXPECT_TRUE(path_is_within("mods/a", "mods"));
  EXPECT_FALSE(path_is_within("mods", "mods/a"));
  EXPECT_TRUE(path_is_within("mods", "MODS"));
  EXPECT_TRUE(path_is_within("ÄRGER/x", "ärger"));
  EXPECT_FALSE(path_is_within("mods2", "mods"));
  EXPECT_FALSE(path_is_within("mods", ""));
}

TEST(EnclosedEntryName, RefusesRootsDrivesNulAndClimbsAboveTheTop) {
  struct Case {
    std::string_view name;
    bool enclosed;
  };
  const Case cases[] = {
      {"a/b.txt", true},
      {"a/../b", true},  // stays inside, lands at b
      {"./a", true},
      {"a/", true},
      {"a//b", true},
      {"", true},
      {"..a/b", true},
      {"a/..b", true},
      {"1:2.txt", true},
      {"..", false},
      {"../evil", false},
      {"a/../../evil", false},
      {"./../evil", false},
      {"a/./../..", false},
      {"/etc/passwd", false},
      {"\\evil", false},
      {"C:evil", false},
      {"c:/evil", false},
      {std::string_view("a\0/../../b", 9), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_enclosed_entry_name(c.name), c.enclosed) << c.name;
}

}  // namespace
}  // namespace vantrel::core::engine
