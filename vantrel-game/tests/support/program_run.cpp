#include "support/program_run.hpp"

#include <sys/wait.h>

#include "supervisor/children/command.hpp"

namespace vantrel::test {

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const ProgramOptions& options) {
  supervisor::ChildCommand command;
  command.program = program;
  command.args = args;
  command.working_dir = options.working_dir;
  command.env_changes = options.env_changes;
  // A seal key file of the surrounding shell must not change what the program does.
  command.env_changes.try_emplace("VANTREL_SEAL_KEY_FILE", std::nullopt);
  ProgramRun run;
  auto captured = supervisor::capture_output(std::move(command));
  if (!captured) return run;
  run.out = std::move(captured->stdout_text);
  run.err = std::move(captured->stderr_text);
  if (WIFEXITED(captured->wait_status)) run.status = WEXITSTATUS(captured->wait_status);
  return run;
}

}  // namespace vantrel::test
