#include "supervisor/job/spawn.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/unicode.hpp"

namespace vantrel::supervisor {
namespace {

// Runs in the child between fork and exec: two system calls and nothing else.
int arm_parent_death_signal(std::intptr_t expected_parent) noexcept {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) return errno;
  // The parent may have died before the signal was armed; then it will never come.
  if (::getppid() != static_cast<pid_t>(expected_parent)) return ESRCH;
  return 0;
}

}  // namespace

void mark_game_owner(std::string_view ownership_name, ChildCommand& command) {
  const pid_t parent = ::getpid();
  command.env_changes[std::string(game_owner_variable)] = std::string(ownership_name);
  command.own_process_group = true;
  command.pre_exec_hooks.push_back(PreExecHook{&arm_parent_death_signal, static_cast<std::intptr_t>(parent)});
}

std::string start_failure_reason(const ChildStartFailure& failure,
                                 const std::optional<std::filesystem::path>& working_dir) {
  if (failure.step == ChildStartStep::working_folder && working_dir) {
    return fmt::format("its working folder {} cannot be entered: {}",
                       core::unicode::to_valid_utf8(working_dir->native()), os_error_text(failure.error));
  }
  return os_error_text(failure.error);
}

std::string start_failure_text(std::string_view program, const ChildStartFailure& failure,
                               const std::optional<std::filesystem::path>& working_dir) {
  return fmt::format("could not start {}: {}", program, start_failure_reason(failure, working_dir));
}

std::expected<GameProcess, std::string> spawn_game_process(ProcessSpec spec) {
  ChildCommand command;
  command.program = spec.program;
  command.args = std::move(spec.args);
  if (!spec.working_dir.empty()) command.working_dir = std::move(spec.working_dir);
  command.stdin_mode = Stdio::pipe;
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::pipe;
  for (auto& name : spec.env_remove) command.env_changes[name] = std::nullopt;
  for (auto& [name, value] : spec.env) command.env_changes[name] = value;  // set wins over removed

  std::shared_ptr<GameJob> job = spec.job ? std::move(spec.job) : std::make_shared<GameJob>(next_game_ownership_name());
  mark_game_owner(job->name(), command);

  const std::optional<std::filesystem::path> working_dir = command.working_dir;
  auto child = spawn_child_explained(std::move(command));
  if (!child) return std::unexpected(start_failure_text(spec.program, child.error(), working_dir));

  // The child leads its own group, so its pid is the group id.
  job->pgid.exchange(static_cast<std::int32_t>(child->handle->pid()));

  GameProcess process = wrap_child(std::move(*child));
  process.control = std::make_shared<ProcessControl>(ProcessControl{std::move(job), process.pid, process.child});
  process.ports = std::move(spec.ports);
  return process;
}

}  // namespace vantrel::supervisor
