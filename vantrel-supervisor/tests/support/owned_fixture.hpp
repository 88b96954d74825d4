// Starting the fixture game server as an owned process and reading its report lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/job/spawn.hpp"
#include "support/child_lines.hpp"

namespace vantrel::test {

struct OwnedFixture {
  supervisor::GameProcess process;
  std::unique_ptr<LineReader> out;  // reads the fixture's standard output
  std::vector<std::string> lines;   // the lines up to the ready line
};

// Spawns fixture_game_server with `args` plus a ready line under `job` and reads its
// output up to the ready line. Fails the test when it cannot.
[[nodiscard]] OwnedFixture start_owned_fixture(std::shared_ptr<supervisor::GameJob> job, std::vector<std::string> args);

// The child's end, waiting at most `timeout`; on timeout the child's tree is killed (so
// the test fails instead of hanging) and the result is nullopt.
[[nodiscard]] std::optional<supervisor::ProcessExit> ended_within(supervisor::GameProcess& process,
                                                                  std::chrono::milliseconds timeout = long_wait);

// The same for a plain child: its wait status.
[[nodiscard]] std::optional<int> ended_within(supervisor::ChildHandle& child,
                                              std::chrono::milliseconds timeout = long_wait);

// Every pid that the fixture reported under one of the prefixes
// ("grandchild", "escaped", "unmarked").
[[nodiscard]] std::vector<pid_t> reported_pids(const OwnedFixture& fixture);

}  // namespace vantrel::test
