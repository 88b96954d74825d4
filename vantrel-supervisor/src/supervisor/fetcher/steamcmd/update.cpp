#include "supervisor/fetcher/steamcmd/update.hpp"

#include <signal.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "core/text/control_characters.hpp"
#include "core/unicode.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/fetcher/fetch_conventions.hpp"
#include "supervisor/fetcher/install_records.hpp"
#include "supervisor/fetcher/line_channel.hpp"
#include "supervisor/fetcher/steamcmd/progress.hpp"
#include "supervisor/fetcher/steamcmd/provision.hpp"
#include "supervisor/fetcher/tool_lines.hpp"
#include "supervisor/job/spawn.hpp"
#include "supervisor/job/tree.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = std::chrono::milliseconds(100);
// How long output that stays open once steamcmd has ended is still read.
constexpr auto kOutputAfterExit = std::chrono::seconds(2);
constexpr std::string_view kPhase = "steamcmd";
// Without a success marker, the output kept for the marker tests is cleared once it has
// grown past this, so a long update holds little more than its last 64 KiB.
constexpr std::size_t kOutputLimit = 65536;

bool has_success_marker(std::string_view output) {
  return output.find("Success! App") != std::string_view::npos ||
         output.find("fully installed") != std::string_view::npos;
}

void kill_and_wait(ChildHandle& child) {
  (void)child.with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL) == 0 ? 0 : errno; });
  (void)collect_killed_child(child, "steamcmd");
}

struct Launch {
  fs::path program;
  std::vector<std::string> args;
  std::map<std::string, std::optional<std::string>> env;
};

// Byte reports come at most about once a second per phase, except the one that says a
// phase is complete.
class ByteReports {
 public:
  bool due(std::string_view phase, const SteamcmdProgress& progress, Clock::time_point now) {
    const bool throttled = last_ && last_->phase == phase && progress.received < progress.total &&
                           now - last_->at < std::chrono::seconds(1);
    if (throttled) return false;
    last_ = Last{phase, now};
    return true;
  }

 private:
  struct Last {
    std::string_view phase;
    Clock::time_point at;
  };
  std::optional<Last> last_;
};

enum class AttemptEnd { ended, stopped, could_not_start };

// One steamcmd run as an owned tree; its output text (each line followed by "\n") is
// left in `output`.
AttemptEnd run_attempt(const Launch& launch, const FetchRequest& request, std::string& output) {
  auto report = [&](FetchProgress progress) {
    if (request.progress) request.progress(progress);
  };
  GameJob job = new_ownership_name();
  ChildCommand command;
  command.program = launch.program.string();
  command.args = launch.args;
  command.env_changes = launch.env;
  command.stdin_mode = Stdio::null;
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::pipe;
  mark_game_owner(job.name(), command);
  auto child = spawn_child(std::move(command));
  if (!child) return AttemptEnd::could_not_start;  // the job goes with nothing to kill
  ChildHandle& handle = *child->handle;

  auto receiver = start_installer_pumps(std::move(child->stdout_pipe), std::move(child->stderr_pipe));
  if (!receiver) {
    kill_and_wait(handle);
    return AttemptEnd::could_not_start;
  }

  ByteReports bytes;
  std::optional<Clock::time_point> exited_at;
  for (;;) {
    if (request.stop_check && request.stop_check()) {
      kill_and_wait(handle);
      return AttemptEnd::stopped;  // dropping the job kills the rest of the tree
    }
    auto received = receiver->receive_for(kPoll);
    if (received.outcome == LineReceiver::Outcome::disconnected) break;
    if (received.outcome == LineReceiver::Outcome::timed_out) {
      // What steamcmd wrote before it ended is still read to its end (its last line is
      // the one that says whether it succeeded, and the pumps may not have passed it on
      // yet); only output a process it left behind holds open is not waited for long.
      if (exited_at) {
        if (Clock::now() - *exited_at >= kOutputAfterExit) break;
        continue;
      }
      auto exited = handle.try_wait();
      if (exited && *exited) exited_at = Clock::now();
      continue;
    }
    const std::string& line = received.line;
    if (detect_terms_prompt(line)) {
      kill_and_wait(handle);
      output += line;
      break;
    }
    const std::string plain = core::strip_terminal_escapes(line);
    if (auto progress = parse_steamcmd_progress(core::unicode::trim_white_space(plain))) {
      if (bytes.due(progress->phase, *progress, Clock::now())) {
        report(fetch_progress::Bytes{progress->phase, progress->received, progress->total});
      }
    } else {
      report(fetch_progress::Status{line, kPhase});
    }
    if (output.size() > kOutputLimit && !has_success_marker(output)) output.clear();
    output += line;
    output += '\n';
  }
  // Output has ended; a steamcmd that goes on running without it is still stopped on
  // request rather than waited for without end.
  for (;;) {
    auto exited = handle.try_wait();
    if (!exited || *exited) break;
    if (request.stop_check && request.stop_check()) {
      kill_and_wait(handle);
      return AttemptEnd::stopped;
    }
    std::this_thread::sleep_for(kPoll);
  }
  return AttemptEnd::ended;  // dropping the job gives the tree one kill pass
}

}  // namespace

FetchOutcome steamcmd_app_update(const std::string& install_folder, std::uint32_t app_id,
                                 const std::optional<std::string>& build_id, bool check_every_file,
                                 const std::optional<std::string>& platform_type, const FetchRequest& request) {
  auto report = [&](std::string message) {
    if (request.progress) request.progress(fetch_progress::Status{std::move(message), kPhase});
  };
  auto program = locate_steamcmd(request);
  if (!program) return std::unexpected(program.error());
  if (auto made = create_folder(install_folder); !made) return std::unexpected(made.error());
  report(check_every_file ? "checking every file of this game's server" : "asking Steam for the server files");

  Launch launch;
  launch.program = *program;
  if (platform_type) {
    launch.args = {"+@sSteamCmdForcePlatformType", *platform_type, "+@sSteamCmdForcePlatformBitness", "64"};
  }
  for (std::string arg :
       {std::string("+force_install_dir"), core::unicode::to_valid_utf8(install_folder), std::string("+login"),
        std::string("anonymous"), std::string("+app_update"), std::to_string(app_id)}) {
    launch.args.push_back(std::move(arg));
  }
  if (build_id) {
    launch.args.push_back("-beta");
    launch.args.push_back(*build_id);
  }
  if (check_every_file) launch.args.push_back("validate");
  launch.args.push_back("+quit");

  const fs::path home = request.base_folder / (request.under_translation ? "steamcmd64" : "steamcmd") / "home";
  if (auto made = create_folder(home); !made) return std::unexpected(made.error());
  launch.env["HOME"] = home.string();
  if (request.under_translation) launch.env["STEAM_PLATFORM"] = "linux64";

  std::string output;
  for (int attempt = 1;; ++attempt) {
    output.clear();
    switch (run_attempt(launch, request, output)) {
      case AttemptEnd::could_not_start:
        return std::unexpected(fmt::format("Vantrel could not run {}.", program->string()));
      case AttemptEnd::stopped: return std::unexpected("the download was stopped.");
      case AttemptEnd::ended: break;
    }
    if (detect_terms_prompt(output)) {
      return std::unexpected(
          "Steam is asking someone to agree to its terms before it will download this game's server. Vantrel will "
          "not answer that for you \u2014 run steamcmd yourself once, read what it asks, and answer it.");
    }
    if (has_success_marker(output)) break;
    if (attempt == 1 && output.find("(Missing configuration)") != std::string::npos) {
      report("Steam was still getting ready; asking again");
      continue;
    }
    return std::unexpected("Steam did not finish downloading this game's server. Trying again usually fixes this.");
  }

  const std::string build = build_id ? *build_id : fmt::format("app{}", app_id);
  if (auto marked = write_build_marker(install_folder, build); !marked) return std::unexpected(marked.error());
  return FetchedRuntime{install_folder, build};
}

}  // namespace vantrel::supervisor
