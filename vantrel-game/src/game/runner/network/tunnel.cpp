#include "game/runner/network/tunnel.hpp"

#include <signal.h>

#include <utility>

#include "core/unicode.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/children/pipe_reader.hpp"
#include "supervisor/job/process.hpp"
#include "supervisor/job/spawn.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/log.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::runner {
namespace {

constexpr std::uint32_t kSuccessEchoed = 1U << 31;
constexpr std::uint32_t kTimeoutCountMask = kSuccessEchoed - 1;

// A longer log line is taken in pieces of this size, so that one endless line cannot
// take the reader's memory.
constexpr std::size_t kMaxLogLineBytes = 64 * 1024;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Kills the tunnel program's tree and waits for the program, for a bounded time. The kill
// also goes straight at the program: one that has shed its ownership marker must not be
// missed.
void end_tunnel_program(const std::shared_ptr<supervisor::GameJob>& job, supervisor::GameProcess& process) {
  if (job) supervisor::kill_game_job(*job);
  if (!supervisor::end_started_process(process)) {
    supervisor::log("The tunnel (pid {}) had not ended {} s after it was killed; going on without it.", process.pid,
                    supervisor::kKilledChildWait.count());
  }
}

}  // namespace

std::optional<std::string> handle_tunnel_log_line(const TunnelWatch& watch, std::string_view line) {
  const bool success = contains(line, kHandshakeSuccessText);
  const bool timeout = contains(line, kHandshakeTimeoutText);

  std::optional<std::string> echo;
  if (success && (watch.echo->fetch_or(kSuccessEchoed) & kSuccessEchoed) == 0) {
    echo = fmt::format("{}: tunnel handshake", watch.server_id);
  } else if (timeout) {
    const std::uint32_t before = watch.echo->fetch_add(1) & kTimeoutCountMask;
    if (before < kEchoedHandshakeTimeouts) echo = fmt::format("{}: tunnel handshake timed out", watch.server_id);
  } else if (!success && !classify_tunnel_log_line(line) && !core::unicode::trim_white_space(line).empty()) {
    echo = fmt::format("{}: [wireproxy] {}", watch.server_id, line);
  }

  {
    std::lock_guard guard(watch.tally->lock);
    if (timeout) {
      ++watch.tally->count;
      if (watch.tally->count >= kHandshakeFailureLimit && !watch.tally->reported) {
        watch.tally->reported = true;
        watch.handshake_failed->store(true);
      }
    } else if (success) {
      watch.tally->count = 0;
    }
  }
  return echo;
}

void tunnel_handshake_watch(TunnelWatch watch, supervisor::unique_fd stream) {
  supervisor::PipeReader reader(std::move(stream));
  supervisor::LineBytes line;
  for (;;) {
    auto read = reader.read_line(line, kMaxLogLineBytes);
    if (!read || *read == 0) return;  // the end of the log, or a read error
    std::string_view bytes = line.bytes();
    if (bytes.ends_with('\n')) {
      bytes.remove_suffix(1);
      if (bytes.ends_with('\r')) bytes.remove_suffix(1);
    }
    // A stray byte must not end the reader: the program would then die of a broken pipe
    // or block on a full one. It is read as U+FFFD instead.
    const std::string text = core::unicode::to_valid_utf8(bytes);
    if (auto echo = handle_tunnel_log_line(watch, text)) supervisor::log_line(*echo);
  }
}

void start_gateway_tunnel(RunnerState& runner, std::string server_id, std::string bin_path, std::string conf_path) {
  auto job = std::make_shared<supervisor::GameJob>(supervisor::next_game_ownership_name());

  supervisor::ChildCommand command;
  command.program = std::move(bin_path);
  command.args = {"-c", std::move(conf_path)};
  command.stdin_mode = supervisor::Stdio::null;
  command.stdout_mode = supervisor::Stdio::pipe;
  command.stderr_mode = supervisor::Stdio::pipe;
  supervisor::mark_game_owner(job->name(), command);

  auto report_not_started = [&] {
    runner.sink(protocol::event::TunnelFailed{
        .server_id = server_id,
        .message = "The connection to the Vantrel network could not be started",
    });
  };

  auto child = supervisor::spawn_child(std::move(command));
  if (!child) {
    job->released.store(true);  // nothing runs under it
    report_not_started();
    return;
  }
  job->pgid.store(static_cast<std::int32_t>(child->handle->pid()));
  supervisor::GameProcess process = supervisor::wrap_child(std::move(*child));

  TunnelWatch watch{
      .server_id = server_id,
      .tally = std::make_shared<HandshakeTally>(),
      .echo = std::make_shared<EchoState>(0),
      .handshake_failed = std::make_shared<std::atomic<bool>>(false),
  };
  for (supervisor::unique_fd* stream : {&process.stdout_reader, &process.stderr_reader}) {
    auto reader =
        supervisor::spawn_thread(supervisor::ThreadOptions{},
                                 [watch, fd = std::make_shared<supervisor::unique_fd>(std::move(*stream))]() mutable {
                                   tunnel_handshake_watch(std::move(watch), std::move(*fd));
                                 });
    if (!reader) {
      // A tunnel whose log nobody reads would block once its pipe fills; give it up.
      end_tunnel_program(job, process);
      report_not_started();
      return;
    }
    // Detached: a reader ends with its stream, when the program exits or is killed.
    reader->detach();
  }

  runner.handshake_failed = watch.handshake_failed;
  runner.tunnel.reset();
  runner.tunnel.emplace(TunnelSlot{.server_id = server_id, .process = std::move(process), .job = std::move(job)});
  runner.sink(protocol::event::TunnelStarted{.server_id = std::move(server_id)});
}

void stop_gateway_tunnel(RunnerState& runner) {
  runner.handshake_failed.reset();
  if (!runner.tunnel) return;
  TunnelSlot tunnel = std::move(*runner.tunnel);
  runner.tunnel.reset();
  end_tunnel_program(tunnel.job, tunnel.process);
}

}  // namespace vantrel::game::runner
