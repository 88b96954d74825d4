#include "game/runner/minecraft/companion.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/unicode.hpp"
#include "game/runner/job/stop_wait.hpp"
#include "game/runner/redaction.hpp"
#include "game/runner/runner_state.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/children/pipe_reader.hpp"
#include "supervisor/job/process.hpp"
#include "supervisor/job/spawn.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/process_engine/output_pump.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::runner {

namespace {

using Clock = std::chrono::steady_clock;

bool companion_should_end(const CompanionStart& start) { return start.run_ended->load() || start.stop->load(); }

bool companion_file_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Waits for the companion's file. False when the run ended or a stop was asked for first,
// in which case nothing is to be started.
bool wait_for_companion_file(const CompanionStart& start, const std::vector<std::string>& secrets) {
  const protocol::Companion& companion = start.companion;
  const std::optional<std::string> display =
      companion.wait_for ? std::optional<std::string>(companion_file_display_name(*companion.wait_for)) : std::nullopt;
  const Clock::time_point began = Clock::now();
  for (;;) {
    if (companion_should_end(start)) return false;
    if (!companion.wait_for) return true;
    if (companion_file_exists(*companion.wait_for)) {
      emit_companion_log_line(start.sink, start.server_id,
                              fmt::format("[{}] {} ready, starting {}", companion.label, *display, companion.label),
                              secrets);
      return true;
    }
    if (Clock::now() - began >= start.file_wait) {
      emit_companion_log_line(
          start.sink, start.server_id,
          fmt::format("[{}] {} not found after 2min, starting {}", companion.label, *display, companion.label),
          secrets);
      return true;
    }
    (void)sleep_until_or_stopped(*start.run_ended, kCompanionFileCheck);
  }
}

// One SIGKILL pass over the companion's tree, and one straight at the companion itself,
// which would otherwise keep the blocking wait for it hanging had it shed its marker.
void kill_companion_tree(const supervisor::GameJob& job, supervisor::ChildHandle& child) {
  supervisor::kill_game_job(job);
  (void)child.with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
}

}  // namespace

std::string companion_file_display_name(std::string_view wait_for) {
  const std::filesystem::path file_name = std::filesystem::path(wait_for).filename();
  std::string name = file_name.empty() ? std::string(wait_for) : core::unicode::to_valid_utf8(file_name.string());
  if (name == "key.pem") return "Floodgate key";
  return name;
}

void emit_companion_log_line(const protocol::EventSink& sink, std::string_view server_id, std::string_view text,
                             const std::vector<std::string>& secrets) {
  sink(protocol::event::ServerLog{
      .server_id = std::string(server_id),
      .line = redact_secrets(text, secrets),
      .stream = "host",
  });
}

void companion_output_forwarder(CompanionOutput output) {
  const std::vector<std::string> no_secrets;
  const std::vector<std::string>& secrets = output.secrets ? *output.secrets : no_secrets;
  // As on the server's own console, a line too long to keep is cut clear of every
  // secret, so the bytes just past the cut must be seen too.
  std::size_t overhang = 0;
  for (const std::string& secret : secrets) overhang = std::max(overhang, secret.size());
  if (overhang > 0) --overhang;
  const std::size_t read_limit = supervisor::output_line_limit + 1 + overhang;

  supervisor::PipeReader reader(std::move(output.stream));
  supervisor::LineBytes line;
  for (;;) {
    auto read = reader.read_line(line, read_limit);
    if (!read || *read == 0) break;
    std::string_view bytes = line.bytes();
    const bool whole = bytes.ends_with('\n');
    if (whole) {
      bytes.remove_suffix(1);
      if (bytes.ends_with('\r')) bytes.remove_suffix(1);
    }
    const bool cut = bytes.size() > supervisor::output_line_limit;
    if (cut) bytes = bytes.substr(0, supervisor::line_cut_position(bytes, secrets));
    std::string text = supervisor::console_text_from_bytes(bytes);
    if (cut) text.append(supervisor::truncated_mark);
    if (!core::unicode::trim_white_space(text).empty()) {
      emit_companion_log_line(output.sink, output.server_id, fmt::format("[{}] {}", output.label, text), secrets);
    }
    if (cut && !whole && !supervisor::skip_rest_of_line(reader)) break;
  }
  supervisor::drop_pipe_reader(std::move(reader));
}

void companion_starter(CompanionStart start) {
  const std::vector<std::string> no_secrets;
  const std::vector<std::string>& secrets = start.secrets ? *start.secrets : no_secrets;
  const protocol::Companion& companion = start.companion;
  if (!wait_for_companion_file(start, secrets)) return;

  // Never released: whatever still carries its name when the companion's thread ends is
  // killed, then and when the job goes away.
  supervisor::GameJob job(supervisor::next_game_ownership_name());
  supervisor::ChildCommand command;
  command.program = companion.program;
  command.args = companion.args;
  command.working_dir = std::filesystem::path(companion.cwd);
  command.stdin_mode = supervisor::Stdio::null;
  command.stdout_mode = supervisor::Stdio::pipe;
  command.stderr_mode = supervisor::Stdio::pipe;
  supervisor::mark_game_owner(job.name(), command);

  // Started from this thread, which lives until the companion is killed: the companion's
  // parent-death signal follows it.
  const std::optional<std::filesystem::path> working_dir = command.working_dir;
  auto started = supervisor::spawn_child_explained(std::move(command));
  if (!started) {
    emit_companion_log_line(start.sink, start.server_id,
                            fmt::format("[{}] Failed to start: {}", companion.label,
                                        supervisor::start_failure_reason(started.error(), working_dir)),
                            secrets);
    // Said as every program that cannot be started says it; the server runs on.
    emit_error_event(
        start.sink, start.server_id, std::nullopt,
        RunnerError{
            RunnerErrorCode::spawn_failed,
            redact_secrets(supervisor::start_failure_text(companion.program, started.error(), working_dir), secrets)});
    supervisor::kill_game_job(job);
    return;
  }
  supervisor::ChildProcess child = std::move(*started);
  job.pgid.store(static_cast<std::int32_t>(child.handle->pid()));

  std::vector<supervisor::ThreadHandle<void>> forwarders;
  for (supervisor::unique_fd* stream : {&child.stdout_pipe, &child.stderr_pipe}) {
    auto forwarder = supervisor::spawn_thread(supervisor::ThreadOptions{},
                                              [output = CompanionOutput{.server_id = start.server_id,
                                                                        .label = companion.label,
                                                                        .stream = std::move(*stream),
                                                                        .sink = start.sink,
                                                                        .secrets = start.secrets}]() mutable {
                                                companion_output_forwarder(std::move(output));
                                              });
    if (!forwarder) {
      // A stream nobody reads would block the companion once its pipe fills; it is
      // given up as one that could not start.
      emit_companion_log_line(start.sink, start.server_id,
                              fmt::format("[{}] Failed to start: {}", companion.label, forwarder.error()), secrets);
      kill_companion_tree(job, *child.handle);
      (void)supervisor::collect_killed_child(*child.handle, fmt::format("The companion {}", companion.label));
      break;
    }
    forwarders.push_back(std::move(*forwarder));
  }

  // The code of a companion that failed by itself; reported after its last lines.
  std::optional<std::int32_t> failed_with;
  if (forwarders.size() == 2) {
    for (;;) {
      // A failing look counts as still running.
      if (auto status = child.handle->try_wait(); status && *status) {
        const supervisor::ProcessExit exit = supervisor::process_exit_from_wait_status(**status);
        if (exit.exit_code && *exit.exit_code != 0) failed_with = exit.exit_code;
        break;
      }
      if (companion_should_end(start)) {
        kill_companion_tree(job, *child.handle);
        (void)supervisor::collect_killed_child(*child.handle, fmt::format("The companion {}", companion.label));
        break;
      }
      (void)sleep_until_or_stopped(*start.run_ended, kCompanionWatchEvery);
    }
  }

  // What the companion started may still hold its output open, and the forwarders would
  // then wait for it for ever: its tree goes first.
  supervisor::kill_game_job(job);
  for (auto& forwarder : forwarders) (void)forwarder.join();
  if (failed_with) {
    emit_companion_log_line(start.sink, start.server_id,
                            fmt::format("[{}] Process exited with code {}", companion.label, *failed_with), secrets);
  }
  supervisor::kill_game_job(job);
}

}  // namespace vantrel::game::runner
