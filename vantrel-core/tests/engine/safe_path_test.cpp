#include "core/engine/safe_path.hpp"

#include <gtest/gtest.h>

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
