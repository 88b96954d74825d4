#include "core/engine/validate/descriptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_golden;
using testing::kBindWarning;

TEST(ValidateConsole, GoldenCases) {
  expect_golden({
      // Console.
      {"RCON console without its connection",
       R"({"console": {"via": "rcon"}})",
       {"this game's console is RCON, but the descriptor does not say "
        "which port or password to use."},
       {kBindWarning}},
      {"RCON on a published UDP port without a password",
       R"({"console": {"via": "rcon", "rcon": {"port": "game", "secret": ""}}})",
       {R"(the port "game" carries this game's administrative console and must not be published to the internet.)",
        "this game's console is RCON but the descriptor names no password "
        "for it."},
       {R"(the port "game" carries RCON, which is normally TCP.)", kBindWarning}},
      {"RCON on an undeclared port, bind address in the environment",
       R"({"console": {"via": "rcon", "rcon": {"port": "rcon", "secret": "admin"}},
           "platforms": {"linux-x64": {"launch": {"env": {"BIND": "{bindAddress}"}}}}})",
       {R"(this game's console uses a port called "rcon", which it does not declare.)"},
       {}},
      {"RCON described but not used",
       R"({"console": {"via": "stdin", "rcon": {"port": "game", "secret": "admin"}}})",
       {},
       {"this game describes an RCON connection it does not use."}},
  });
}

}  // namespace
}  // namespace vantrel::core::engine
