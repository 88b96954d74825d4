#include "supervisor/job/spawn.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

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

  auto child = spawn_child(std::move(command));
  if (!child) return std::unexpected(fmt::format("could not start {}: {}", spec.program, os_error_text(child.error())));

  // The child leads its own group, so its pid is the group id.
  job->pgid.exchange(static_cast<std::int32_t>(child->handle->pid()));

  GameProcess process = wrap_child(std::move(*child));
  process.control = std::make_shared<ProcessControl>(ProcessControl{std::move(job), process.pid, process.child});
  process.ports = std::move(spec.ports);
  return process;
}

}  // namespace vantrel::supervisor
