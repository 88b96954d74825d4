#include "core/engine/validate/descriptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_golden;
using testing::with_hytale;

TEST(ValidateStop, GoldenCases) {
  expect_golden({
      // Stop.
      {"console stop without a command and without a console",
       R"({"stop": {"command": "", "graceMs": 0}, "console": {"via": "none"}})",
       {"this game is stopped through its console but the descriptor does "
        "not say what to send.",
        "this game is stopped through its console and has no console."},
       {"this game does not say how long its server may take to shut down; "
        "Vantrel will allow thirty seconds before "
        "insisting."}},
      {"stop by interrupting",
       R"({"stop": {"via": "interrupt", "command": null}})",
       {},
       {"this game is stopped by interrupting it, which on Windows needs a "
        "runner with the stop-interrupt feature and "
        "works only for a console program; a windowed server cannot be "
        "interrupted, and a save may be lost on "
        "shutdown."}},
      {"stop by an extension it does not name",
       R"({"stop": {"via": "extension", "command": null}})",
       {"this game is stopped by its extension, but names no extension."},
       {}},
      {"stop by an extension that cannot stop",
       with_hytale(R"({"stop": {"via": "extension", "command": null}, )", "}"),
       {R"(this game is stopped by its "hytale" extension, which cannot stop a server.)"},
       {}},
  });
}

}  // namespace
}  // namespace vantrel::core::engine
