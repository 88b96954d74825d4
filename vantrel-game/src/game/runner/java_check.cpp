#include "game/runner/java_check.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/engine/java.hpp"
#include "supervisor/child_command.hpp"

namespace vantrel::game::runner {

namespace {

using namespace std::chrono_literals;
using supervisor::unique_fd;

constexpr auto kPollInterval = 20ms;

struct ProbeOutput {
  std::string out;
  std::string err;
};

// Reads what is there without waiting; false once the pipe has ended or failed.
bool drain(unique_fd& pipe, std::string& into) {
  if (!pipe) return false;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    pipe.reset();
    return false;
  }
}

// Runs "<java> -version" and gives its output once it has exited; none when it could
// not be started, did not end within the deadline (it is killed and reaped), or could
// not be waited for. Both pipes are drained while it runs, so a chatty program cannot
// stall on a full pipe.
std::optional<ProbeOutput> run_version_probe(const std::string& java) {
  supervisor::ChildCommand command;
  command.program = java;
  command.args = {"-version"};
  for (const char* name : {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS"}) {
    command.env_changes[name] = std::nullopt;
  }
  command.stdin_mode = supervisor::Stdio::null;
  command.stdout_mode = supervisor::Stdio::pipe;
  command.stderr_mode = supervisor::Stdio::pipe;
  auto child = supervisor::spawn_child(std::move(command));
  if (!child) return std::nullopt;
  for (unique_fd* pipe : {&child->stdout_pipe, &child->stderr_pipe}) {
    ::fcntl(pipe->get(), F_SETFL, ::fcntl(pipe->get(), F_GETFL) | O_NONBLOCK);
  }

  ProbeOutput output;
  const auto deadline = std::chrono::steady_clock::now() + kJavaProbeDeadline;
  while (true) {
    auto exited = child->handle->try_wait();
    if (exited && *exited) {
      drain(child->stdout_pipe, output.out);
      drain(child->stderr_pipe, output.err);
      return output;
    }
    if (!exited || std::chrono::steady_clock::now() >= deadline) {
      child->handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
      (void)child->handle->wait();
      return std::nullopt;
    }
    // The wait for output is also the pause between looks at the child; ended pipes are
    // -1, which poll ignores, so it then simply sleeps.
    pollfd fds[2] = {{child->stdout_pipe.get(), POLLIN, 0}, {child->stderr_pipe.get(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(kPollInterval.count())) > 0) {
      drain(child->stdout_pipe, output.out);
      drain(child->stderr_pipe, output.err);
    }
  }
}

}  // namespace

std::expected<std::optional<std::string>, RunnerError> check_java(const core::descriptor::GameDescriptor& descriptor,
                                                                  std::optional<std::string_view> java_path) {
  if (!descriptor.requires_.java) return std::optional<std::string>{};
  const std::uint32_t needed = descriptor.requires_.java->major;
  const std::string game = descriptor.name.empty() ? "This game" : descriptor.name;
  auto refused = [&](std::string message) {
    return std::unexpected(RunnerError{RunnerErrorCode::requires_unmet, std::move(message)});
  };

  if (!java_path || java_path->empty()) {
    return refused(fmt::format(
        "{} needs Java {}, and this app did not provide one. Update Vantrel Desktop and try again.", game, needed));
  }
  std::string java(*java_path);
  struct stat status {};
  if (!java.starts_with('/') || ::stat(java.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return refused(fmt::format("{} needs Java {}, and the Java this app provided is not there.", game, needed));
  }

  std::optional<std::uint32_t> version;
  if (auto output = run_version_probe(java)) version = core::engine::parse_java_version(output->err + output->out);
  if (!version) {
    return refused(fmt::format("{} needs Java {}, and the Java this app provided could not be run.", game, needed));
  }
  if (*version != needed) {
    return refused(fmt::format("{} needs Java {}, and the Java this app provided is {}.", game, needed, *version));
  }
  return std::optional<std::string>(std::move(java));
}

}  // namespace vantrel::game::runner
