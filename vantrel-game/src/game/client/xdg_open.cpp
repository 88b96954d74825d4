#include "game/client/xdg_open.hpp"

#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "supervisor/children/command.hpp"

namespace vantrel::game::client {

namespace {

constexpr std::chrono::milliseconds kXdgOpenPoll{50};
// xdg-open hands some targets to a program it then waits for; past this many whole
// seconds it has done its part.
constexpr std::int64_t kXdgOpenSettledSeconds = 4;

OpenOutcome xdg_open_ended(int status) {
  if (WIFSIGNALED(status)) return open_outcome::TryNext{"xdg-open was stopped."};
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  switch (code) {
    case 0: return open_outcome::Opened{};
    case 2: return open_outcome::Failed{"It does not exist."};
    case 3:
    case 127: return open_outcome::TryNext{"This computer has no program here to open it with."};
    default: return open_outcome::TryNext{fmt::format("xdg-open could not open it (code {}).", code)};
  }
}

}  // namespace

OpenOutcome open_with_xdg_open(std::string_view target) {
  supervisor::ChildCommand command;
  command.program = "xdg-open";
  command.args = {std::string(target)};
  // A string, not a literal: GCC 12 warns of an impossible copy size for the latter.
  command.env_changes["MM_NOTTTY"] = std::string("1");
  command.stdin_mode = supervisor::Stdio::null;
  command.stdout_mode = supervisor::Stdio::null;
  command.stderr_mode = supervisor::Stdio::null;
  auto child = supervisor::spawn_child(std::move(command));
  if (!child) return open_outcome::TryNext{"xdg-open is not installed."};

  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto ended = child->handle->try_wait();
    if (!ended) return open_outcome::TryNext{"xdg-open could not be waited on."};
    if (*ended) return xdg_open_ended(**ended);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    if (elapsed.count() > kXdgOpenSettledSeconds) return open_outcome::Opened{};
    std::this_thread::sleep_for(kXdgOpenPoll);
  }
}

}  // namespace vantrel::game::client
