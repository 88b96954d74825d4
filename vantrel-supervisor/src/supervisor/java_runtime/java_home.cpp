#include "supervisor/java_runtime/java_home.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "core/engine/java.hpp"
#include "core/unicode.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/regular_file.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Reads what the descriptor has now without waiting, keeping no more than the output
// limit of it; false once it has ended.
bool drain(unique_fd& fd, std::string& into) {
  if (!fd) return false;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      const std::size_t room = java_probe_output_limit - std::min(into.size(), java_probe_output_limit);
      into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    fd.reset();
    return false;
  }
}

}  // namespace

std::optional<std::string> java_version_output(const fs::path& java, std::chrono::milliseconds limit,
                                               JavaOptionVariables variables) {
  ChildCommand command;
  command.program = java.string();
  command.args = {"-version"};
  if (variables == JavaOptionVariables::removed) {
    for (const char* name : {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS"}) {
      command.env_changes[name] = std::nullopt;
    }
  }
  command.stdin_mode = Stdio::null;
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::pipe;
  auto child = spawn_child(std::move(command));
  if (!child) return std::nullopt;
  for (unique_fd* fd : {&child->stdout_pipe, &child->stderr_pipe}) {
    ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }

  // The pipes are read while waiting, so a chatty program cannot stall on a full pipe.
  std::string out;
  std::string err;
  const auto started = Clock::now();
  for (;;) {
    drain(child->stdout_pipe, out);
    drain(child->stderr_pipe, err);
    auto status = child->handle->try_wait();
    if (status && status->has_value()) break;
    if (!status || Clock::now() - started > limit) {
      (void)child->handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
      (void)collect_killed_child(*child->handle, "java");
      return std::nullopt;
    }
    ::usleep(20 * 1000);
  }
  // What the program wrote before it ended; a descendant that keeps the pipes open is
  // not waited for.
  drain(child->stdout_pipe, out);
  drain(child->stderr_pipe, err);
  return core::unicode::to_valid_utf8(err) + core::unicode::to_valid_utf8(out);
}

std::optional<std::uint32_t> java_version_probe(const fs::path& java, std::chrono::milliseconds limit) {
  auto output = java_version_output(java, limit, JavaOptionVariables::inherited);
  if (!output) return std::nullopt;
  return core::engine::parse_java_version(*output);
}

std::optional<fs::path> find_java_home(const fs::path& version_folder, std::uint32_t major) {
  std::error_code error;
  fs::directory_iterator entries(version_folder, error);
  if (error) return std::nullopt;
  const std::string jre = fmt::format("zulu-{}.jre", major);
  const std::string jdk = fmt::format("zulu-{}.jdk", major);
  for (const fs::directory_entry& entry : entries) {
    const fs::path& e = entry.path();
    for (const fs::path& candidate : {e / jre / "Contents/Home/bin" / "java", e / jdk / "Contents/Home/bin" / "java",
                                      e / "Contents/Home/bin" / "java", e / "bin" / "java"}) {
      if (is_plain_file_at(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

void fix_java_modes(const fs::path& java) {
  const fs::path bin = java.parent_path();
  if (bin.empty() || !bin.has_relative_path()) return;
  const fs::path home = bin.parent_path();
  if (home.empty() || home == bin) return;
  std::vector<fs::path> programs;
  std::error_code error;
  for (fs::directory_iterator it(home / "bin", error), end; !error && it != end; it.increment(error)) {
    programs.push_back(it->path());
  }
  programs.push_back(home / "lib/jspawnhelper");
  for (const fs::path& program : programs) {
    if (!is_plain_file_at(program)) continue;
    std::error_code ignored;
    fs::permissions(program, static_cast<fs::perms>(0755), fs::perm_options::replace, ignored);
  }
}

}  // namespace vantrel::supervisor
