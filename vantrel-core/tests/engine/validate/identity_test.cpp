#include "core/engine/validate/descriptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_golden;

TEST(ValidateIdentity, GoldenCases) {
  expect_golden({
      // Schema, identity and platforms.
      {"newer schema",
       R"({"schema": 1})",
       {"this game's descriptor is written for a newer version of Vantrel "
        "(it says schema 1, this build reads 0)."},
       {}},
      {"id with several bad characters gives one finding",
       R"({"id": "My_Game"})",
       {R"("My_Game" is not a usable game id: only lower-case letters, digits and hyphens.)"},
       {}},
      {"empty id and name",
       R"({"id": "", "name": ""})",
       {"this game's descriptor has no id.", "this game's descriptor has no name to show a player."},
       {}},
      {"no hosts",
       R"({"hosts": []})",
       {"this game's descriptor does not say which computers can host it.",
        "this game describes how to run on linux-x64 but does not list it "
        "as a computer it supports. One of the two "
        "is out of date."},
       {}},
      {"host without a platform",
       R"({"hosts": ["linux-x64", "win32-x64"]})",
       {"this game says it runs on win32-x64 but does not say how to "
        "install or start it there."},
       {}},
      {"accent of five digits",
       R"({"catalog": {"accent": "#CD412"}})",
       {R"("#CD412" is not a colour Vantrel can show; it has to look like #CD412B.)"},
       {}},
      {"accent in lower case passes", R"({"catalog": {"accent": "#cd412b"}})", {}, {}},
  });
}

}  // namespace
}  // namespace vantrel::core::engine
