#include "core/text/shell_word.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/oracle_run.hpp"

namespace vantrel::core {
namespace {

// Each shell a person may paste a command into reads the word back as the very text, and
// only a text a shell would read otherwise is quoted.
TEST(ShellWord, AShellReadsTheWordBackAsTheText) {
  struct Case {
    std::string text;
    bool plain;  // shell_word leaves it as it is
  };
  const std::vector<Case> cases = {
      {"/srv/worlds/Castle.wld", true},
      {"a-b_c.d+e:f@g%h,i", true},
      {"/srv/My Worlds/Castle.wld", false},
      {"it's", false},
      {"''", false},
      {"$HOME `id` $(id)", false},
      {"*.wld ?x [ab]", false},
      {"back\\slash \"double\" ; & | < > ( ) { } ! #", false},
      {"two\nlines\ttab", false},
      {"~user", false},
      {"", false},
  };
  for (const std::string shell : {"/bin/sh", "/bin/bash", "/bin/dash"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(shell + " " + c.text);
      EXPECT_EQ(shell_word(c.text) == c.text, c.plain);
      for (const std::string& word : {shell_quoted(c.text), shell_word(c.text)}) {
        const auto run = test::run_program({shell, "-c", "printf '%s|' " + word});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.text + "|") << word;
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::core
