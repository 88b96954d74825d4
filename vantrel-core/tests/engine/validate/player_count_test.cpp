#include "core/engine/validate/descriptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_golden;

TEST(ValidatePlayerCount, GoldenCases) {
  expect_golden({
      // Player count.
      {"A2S without a UDP port",
       R"({"observe": {"players": "a2s", "presence": null}, "ports": [{"name": "game", "proto": "tcp", "port": 7777, )"
       R"("expose": true}]})",
       {},
       {"this game is queried over A2S, which needs a UDP port, and it "
        "declares none."}},
      {"players over RCON without RCON and without a command",
       R"({"observe": {"players": "rcon", "presence": null}})",
       {"this game counts its players over RCON but its console is not "
        "RCON.",
        "this game counts its players over RCON but the descriptor does "
        "not say what to ask."},
       {}},
      {"players from the log without the lines",
       R"({"observe": {"presence": {"leave": ""}}})",
       {"this game counts its players from its log but the descriptor does "
        "not say which lines mean someone joined "
        "or left."},
       {}},
      {"no player count", R"({"observe": {"players": "none"}})", {}, {"this game reports no player count."}},
  });
}

}  // namespace
}  // namespace vantrel::core::engine
