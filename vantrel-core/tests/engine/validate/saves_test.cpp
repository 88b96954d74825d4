#include "core/engine/validate/descriptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_golden;

TEST(ValidateSaves, GoldenCases) {
  expect_golden({
      // Saves.
      {"no saved games",
       R"({"saves": {"paths": []}})",
       {},
       {"this game does not say where it keeps saved games, so nothing of "
        "it will be backed up."}},
      {"saved game outside the server folder",
       R"({"saves": {"paths": ["world", "/saves"]}})",
       {R"(a saved game is given as "/saves", and it has to be inside the server's own folder.)"},
       {}},
      {"save mounts unsafe, overlapping and covering the program",
       R"({"platforms": {"linux-x64": {"launch": {"cwdBase": "runtime"}}},
           "saves": {"mounts": [{"runtime": "../up", "server": "con"}, {"runtime": "Saved", "server": "data"},
                                {"runtime": "saved/World", "server": "other"}, {"runtime": "bin", "server": "bin"},
                                {"runtime": ".", "server": "dot"}]}})",
       {"save mount 0 has an unsafe runtime path; use a fixed relative "
        "directory without traversal or Windows aliases.",
        "save mount 0 has an unsafe server path; use a fixed relative "
        "directory without traversal or Windows aliases.",
        "save mount directories must not overlap or alias each other.",
        "a save mount must not cover the game executable or its runtime "
        "working directory.",
        "save mount 4 has an unsafe runtime path; use a fixed relative "
        "directory without traversal or Windows aliases.",
        "a save mount must not cover the game executable or its runtime "
        "working directory."},
       {}},
      {"save mount overlapping two earlier ones",
       R"({"saves": {"mounts": [{"runtime": "saves", "server": "a"}, {"runtime": "logs", "server": "A/b"},
                                {"runtime": "Saves/x", "server": "a/b/c"}, {"runtime": "other", "server": "b"}]}})",
       {"save mount directories must not overlap or alias each other.",
        "save mount directories must not overlap or alias each other."},
       {}},
      {"shared runtime folder without save mounts",
       R"({"platforms": {"linux-x64": {"launch": {"cwdBase": "runtime", "cwd": "bin"}}}})",
       {},
       {"the linux-x64 working directory is the shared runtime and has no "
        "save mounts; prove that an absolute "
        "data-path argument keeps every save under serverDir."}},
  });
}

}  // namespace
}  // namespace vantrel::core::engine
