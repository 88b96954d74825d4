#include "support/owned_fixture.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <stdexcept>

namespace vantrel::test {

OwnedFixture start_owned_fixture(std::shared_ptr<supervisor::GameJob> job, std::vector<std::string> args) {
  supervisor::ProcessSpec spec;
  spec.program = test_program("fixture_game_server");
  spec.args = std::move(args);
  spec.args.insert(spec.args.end(), {"--ready-line", "fixture ready"});
  spec.job = std::move(job);
  auto process = supervisor::spawn_game_process(std::move(spec));
  if (!process) throw std::runtime_error(process.error());
  OwnedFixture fixture{std::move(*process), nullptr, {}};
  fixture.out = std::make_unique<LineReader>(fixture.process.stdout_reader.get());
  while (true) {
    auto line = fixture.out->next();
    if (!line) {
      ADD_FAILURE() << "the fixture ended or fell silent before its ready line";
      break;
    }
    if (*line == "fixture ready") break;
    fixture.lines.push_back(*line);
  }
  return fixture;
}

std::optional<supervisor::ProcessExit> ended_within(supervisor::GameProcess& process,
                                                    std::chrono::milliseconds timeout) {
  std::optional<supervisor::ProcessExit> exit;
  eventually(
      [&] {
        auto state = supervisor::try_wait_process(process);
        if (state && *state) exit = **state;
        return exit.has_value() || !state;
      },
      timeout);
  if (!exit) {
    (void)supervisor::signal_process_tree(*process.control, supervisor::SignalKind::kill);
    (void)process.child->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    (void)supervisor::wait_process(process);
  }
  return exit;
}

std::optional<int> ended_within(supervisor::ChildHandle& child, std::chrono::milliseconds timeout) {
  std::optional<int> status;
  eventually(
      [&] {
        auto state = child.try_wait();
        if (state && *state) status = **state;
        return status.has_value() || !state;
      },
      timeout);
  if (!status) {
    (void)child.with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    (void)child.wait();
  }
  return status;
}

std::vector<pid_t> reported_pids(const OwnedFixture& fixture) {
  std::vector<pid_t> pids;
  for (const char* prefix : {"grandchild", "escaped", "unmarked"}) {
    auto found = pids_after(fixture.lines, prefix);
    pids.insert(pids.end(), found.begin(), found.end());
  }
  return pids;
}

}  // namespace vantrel::test
