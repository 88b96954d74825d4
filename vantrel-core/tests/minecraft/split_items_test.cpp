#include "core/minecraft/split_items.hpp"

#include <gtest/gtest.h>

namespace vantrel::core::minecraft {
namespace {

TEST(SplitTrimmedItems, CutsAtEitherSeparatorAndDropsEmptyPieces) {
  struct Case {
    std::string_view text;
    char first, second;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"a.jar\n b.jar ,c.jar,,\n\n", '\n', ',', {"a.jar", "b.jar", "c.jar"}},
      {" ;;; ", ';', ';', {}},
      {"", ',', '\n', {}},
      {"one two", ',', '\n', {"one two"}},
      {"x|y/z", '|', '/', {"x", "y", "z"}},
      {"\t\u00a0a\u2003,b", ',', '\n', {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_trimmed_items(c.text, c.first, c.second), c.items) << c.text;
}

}  // namespace
}  // namespace vantrel::core::minecraft
