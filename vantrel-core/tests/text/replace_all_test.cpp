#include "core/text/replace_all.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantrel::core {
namespace {

TEST(ReplaceAll, EveryOccurrenceLeftToRightAndNeverWhatAReplacementPutIn) {
  struct Case {
    std::string text;
    std::string from;
    std::string to;
    std::string replaced;
  };
  const std::vector<Case> cases = {
      {"{serverName} world of {serverName}", "{serverName}", "My server", "My server world of My server"},
      {"no placeholder", "{version}", "1.2", "no placeholder"},
      {"", "{version}", "1.2", ""},
      {"aaa", "aa", "b", "ba"},
      {"{version}", "{version}", "{version}{version}", "{version}{version}"},
      {"1.20.4", ".", "", "1204"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(replace_all(c.text, c.from, c.to), c.replaced);
  }
}

}  // namespace
}  // namespace vantrel::core
