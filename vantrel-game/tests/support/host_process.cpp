#include "support/host_process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>
#include <thread>

namespace vantrel::test {

HostProcess HostProcess::start(const std::filesystem::path& folder, const std::vector<std::string>& args,
                               std::map<std::string, std::optional<std::string>> env) {
  return start_command(command(folder, args, std::move(env)));
}

supervisor::ChildCommand HostProcess::command(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                              std::map<std::string, std::optional<std::string>> env) {
  supervisor::ChildCommand command;
  command.program = VANTREL_GAME_EXE;
  command.args = {"host"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env_changes = std::move(env);
  command.env_changes.try_emplace("VANTREL_HOST_DIR", folder.string());
  command.env_changes.try_emplace("VANTREL_SEAL_KEY_FILE", std::nullopt);
  return command;
}

HostProcess HostProcess::start_command(supervisor::ChildCommand command) {
  command.stdin_mode = supervisor::Stdio::null;
  command.stdout_mode = supervisor::Stdio::null;
  command.stderr_mode = supervisor::Stdio::pipe;
  auto child = supervisor::spawn_child(std::move(command));
  if (!child) throw std::runtime_error("the host program could not be started");
  HostProcess host;
  host.child_ = std::move(*child);
  host.reader_ = std::make_unique<LineReader>(host.child_.stderr_pipe.get());
  return host;
}

HostProcess::~HostProcess() {
  if (child_.handle && !status_) (void)stop(SIGKILL);
}

pid_t HostProcess::pid() const { return child_.handle->pid(); }

std::optional<std::string> HostProcess::line_with(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = reader_->next(left);
    if (!line) return std::nullopt;
    lines_.push_back(*line);
    if (line->find(text) != std::string::npos) return line;
  }
}

void HostProcess::read_rest(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    auto line = reader_->next(left);
    if (!line) return;
    lines_.push_back(*line);
  }
}

bool HostProcess::wait_listening(std::chrono::milliseconds timeout) {
  return line_with(" listening at ", timeout).has_value();
}

int HostProcess::stop(int signal) {
  if (status_) return *status_;
  (void)child_.handle->with_live_pid([signal](pid_t pid) { return ::kill(pid, signal); });
  auto status = child_.handle->wait();
  status_ = status ? *status : -1;
  return *status_;
}

std::optional<int> HostProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto status = child_.handle->try_wait();
    if (!status) return std::nullopt;
    if (*status) {
      status_ = **status;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

int exit_code_of(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

}  // namespace vantrel::test
