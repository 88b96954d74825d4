#include "supervisor/restic/runner.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/text/control_characters.hpp"
#include "core/unicode.hpp"
#include "supervisor/children/pipe_reader.hpp"
#include "supervisor/restic/kept_lines.hpp"
#include "supervisor/restic/progress.hpp"
#include "supervisor/restic/repository/reach.hpp"
#include "supervisor/restic/repository/retry.hpp"
#include "supervisor/restic/retry_watch.hpp"
#include "supervisor/thread.hpp"
#include "supervisor/threads/byte_budget.hpp"
#include "supervisor/threads/channel.hpp"

namespace vantrel::supervisor::restic {
namespace {

constexpr std::string_view restic_backup_service_prefix = "rest:https://";
constexpr auto restic_poll_period = std::chrono::milliseconds(100);
// How long the `unlock` after a give-up or a kill has, once cancelled, before it is killed.
constexpr auto restic_unlock_end_grace = std::chrono::seconds(1);

enum class ResticStream { out, err };

struct ResticLine {
  ResticStream stream;
  std::string text;
};

// The lines read and not yet taken by the run's loop, at most this many and this many bytes
// together (the line the caller handles among them): a restic that prints faster than the
// caller handles its lines (a status line fifty times a second, for hours, or lines of a
// megabyte) is held back by its pipes, not kept in memory.
constexpr std::size_t restic_queued_lines = 256;
constexpr std::size_t restic_queued_bytes = 4 * 1024 * 1024;

// Reads one stream to its end, sending each line without its ending. Bytes that are not
// UTF-8 (a file name in another encoding in a warning) are replaced, never a reason to
// stop reading: a closed pipe would kill restic in the middle of a good backup. Terminal
// escape sequences (in restic's own lines, or in a name it quotes) go: the lines end up in
// the host's log and in the messages people read.
void pump_restic_stream(unique_fd pipe, ResticStream stream, Sender<ResticLine> sender, ByteBudget& queued) {
  PipeReader reader(std::move(pipe));
  LineBytes line;
  while (true) {
    auto read = reader.read_line(line, restic_line_limit);
    if (!read || *read == 0) return;  // a read error ends this stream's capture early
    std::string_view bytes = line.bytes();
    const bool cut = bytes.size() == restic_line_limit && bytes.back() != '\n';
    if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    std::string text = core::strip_terminal_escapes(
        core::unicode::is_valid_utf8(bytes) ? std::string(bytes) : core::unicode::to_valid_utf8(bytes));
    // The rest of a line longer than any restic prints is read and let go, not kept.
    while (cut) {
      auto rest = reader.discard_line(restic_line_limit);
      if (!rest || rest->bytes == 0 || rest->newline) break;
    }
    const std::size_t size = text.size();
    if (!queued.take(size)) return;
    if (!sender.send(ResticLine{stream, std::move(text)})) {
      queued.give_back(size);
      return;
    }
  }
}

// Whether the command takes a lock in the repository: every one but those that never do
// and those told not to.
bool restic_command_locks(const std::vector<std::string>& args) {
  if (args.empty() || args.front() == "init" || args.front() == "unlock") return false;
  return std::find(args.begin(), args.end(), "--no-lock") == args.end();
}

// restic, ended after the run gave up, or killed before its own cleanup was done, may have
// left its lock in the repository, where other computers take it for one in use for half an
// hour. `unlock` takes it out if the repository takes a request now: it removes only the
// locks of this computer's restic processes that have ended, and old ones. True when it ran
// through.
bool take_out_left_lock(const ResticConfig& config) {
  ResticConfig unlocking = config;
  unlocking.retry_limit = config.lock_grace;
  unlocking.end_grace = restic_unlock_end_grace;
  unlocking.on_retry = nullptr;
  const auto until = std::chrono::steady_clock::now() + config.lock_grace;
  auto run = restic_run(unlocking, {"unlock"}, restic_ignore_line,
                        [until] { return std::chrono::steady_clock::now() >= until; });
  return run && run->succeeded();
}

}  // namespace

std::chrono::milliseconds restic_end_allowance(const ResticConfig& config) {
  return config.end_grace + config.lock_grace + restic_unlock_end_grace;
}

std::optional<std::int32_t> restic_exit_code(ChildHandle& child) {
  auto status = child.wait();
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  return WEXITSTATUS(*status);
}

namespace {

void take_restic_end(ChildHandle& child, ResticOutput& output) {
  auto status = child.wait();
  if (!status) return;
  if (WIFEXITED(*status)) output.exit_code = WEXITSTATUS(*status);
  if (WIFSIGNALED(*status)) output.end_signal = WTERMSIG(*status);
}

}  // namespace

bool restic_never_cancelled() { return false; }

bool restic_repository_accepted(std::string_view repository) {
  return repository.size() >= restic_backup_service_prefix.size() &&
         core::unicode::equals_ascii_ignore_case(repository.substr(0, restic_backup_service_prefix.size()),
                                                 restic_backup_service_prefix);
}

void restic_ignore_line(std::string_view) {}

ChildCommand restic_command(const ResticConfig& config, std::vector<std::string> args) {
  ChildCommand command;
  command.program = config.program;
  command.args = std::move(args);
  command.env_changes["RESTIC_REPOSITORY"] = config.repository;
  command.env_changes["RESTIC_PASSWORD"] = config.password;
  if (config.cache_dir) command.env_changes["RESTIC_CACHE_DIR"] = *config.cache_dir;
  command.stdin_mode = Stdio::null;
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::pipe;
  return command;
}

std::expected<ResticOutput, std::string> restic_run(const ResticConfig& config, std::vector<std::string> args,
                                                    const ResticLineCallback& on_line,
                                                    const ResticCancelled& cancelled) {
  if (!restic_repository_accepted(config.repository)) return std::unexpected(std::string(restic_address_refused));

  const bool locks = restic_command_locks(args);
  auto child = spawn_child(restic_command(config, std::move(args)));
  if (!child) return std::unexpected("restic could not be started: " + os_error_text(child.error()));
  ChildHandle& process = *child->handle;

  auto [sender, receiver] = make_bounded_channel<ResticLine>(restic_queued_lines);
  // Outlives both pumps: each is joined before the run returns.
  ByteBudget queued(restic_queued_bytes);
  auto stdout_pump = spawn_thread(ThreadOptions{.name = "restic-stdout"},
                                  [pipe = std::move(child->stdout_pipe), sender, &queued]() mutable {
                                    pump_restic_stream(std::move(pipe), ResticStream::out, std::move(sender), queued);
                                  });
  std::optional<ThreadHandle<void>> stderr_pump;
  std::string thread_error;
  if (stdout_pump) {
    auto started = spawn_thread(ThreadOptions{.name = "restic-stderr"},
                                [pipe = std::move(child->stderr_pipe), sender, &queued]() mutable {
                                  pump_restic_stream(std::move(pipe), ResticStream::err, std::move(sender), queued);
                                });
    if (started) {
      stderr_pump.emplace(std::move(*started));
    } else {
      thread_error = std::move(started.error());
    }
  } else {
    thread_error = std::move(stdout_pump.error());
  }
  if (!thread_error.empty()) {
    // Without both pumps restic could block on a full pipe forever: end it here. The pump
    // that did start then sees its pipe close, and its handle joins it on the way out.
    process.with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
    sender.reset();
    queued.close();
    (void)collect_killed_child(process, "restic");
    return std::unexpected("restic could not be started: " + thread_error);
  }
  sender.reset();  // the channel disconnects once both pumps have ended

  ResticOutput output;
  ResticKeptLines kept_out(restic_kept_bytes);
  ResticKeptLines kept_err(restic_kept_bytes);
  ResticRetryWatch retries(config.repository, config.retry_limit, config.give_up_on_waits, config.useful_rate);
  RepositoryReach reach(config.repository, process.pid(), config.retry_limit, config.useful_rate);
  const auto tell = [&config](const std::optional<ResticRetryNotice>& notice) {
    if (notice && config.on_retry) config.on_retry(*notice);
  };
  ResticOwnWork own_work;
  bool signalled = false;
  // Once the run has given up or been cancelled: when restic is killed unless it has ended
  // by itself.
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  bool killed = false;
  while (true) {
    auto received = receiver.receive_until(std::chrono::steady_clock::now() + restic_poll_period);
    if (received.status == ReceiveStatus::disconnected) break;
    if (received.status == ReceiveStatus::item) {
      ResticLine& line = *received.item;
      const std::size_t bytes = line.text.size();
      if (!line.text.empty()) on_line(line.text);
      if (own_work.moved(line.text)) reach.restic_worked();
      if (line.stream == ResticStream::err) {
        const auto notice = retries.see(line.text, std::chrono::steady_clock::now());
        if (notice && !notice->sentence.empty()) reach.retry_announced(line.text);
        tell(notice);
      }
      (line.stream == ResticStream::out ? kept_out : kept_err).add(std::move(line.text));
      queued.give_back(bytes);
    }
    if (!signalled && cancelled()) {
      process.with_live_pid([](pid_t pid) { return ::kill(pid, SIGTERM); });
      signalled = true;
      // Only a lock in the repository is worth restic's own end; a command that takes none
      // (`init` waits out its TLS handshake after SIGTERM) is ended at once.
      const auto grace = locks ? config.end_grace : std::chrono::milliseconds(0);
      if (!kill_at) kill_at = std::chrono::steady_clock::now() + grace;
    }
    const auto now = std::chrono::steady_clock::now();
    tell(reach.look(retries, now));
    if (retries.give_up_now(now)) {
      // restic takes its lock out of the repository on SIGINT, if it can reach it.
      process.with_live_pid([](pid_t pid) { return ::kill(pid, SIGINT); });
      kill_at = std::min(kill_at.value_or(now + config.end_grace), now + config.end_grace);
    }
    if (kill_at && !killed && now >= *kill_at) {
      process.with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
      killed = true;
    }
  }

  // A pump whose body failed has already let go of its pipe; its failure changes nothing.
  (void)stdout_pump->join();
  (void)stderr_pump->join();
  output.stdout_text = kept_out.text();
  output.stderr_text = kept_err.text();
  take_restic_end(process, output);
  // A cancelled restic that had to be killed never got to take its lock out (its removal
  // waited on the repository like the rest); one that ended by itself did what it could. A
  // repository that restic cannot connect to takes no `unlock` either, for now.
  const bool lock_may_stay = locks && reach.answered() && (retries.gave_up() || (killed && !output.exit_code));
  const bool lock_stays = lock_may_stay && (retries.gave_up_unconnected() || !take_out_left_lock(config));
  // A cancelled run ends as cancelled, not as given up, and the lock it may leave is the
  // next backup's to take out.
  if (!retries.gave_up()) return output;
  if (lock_stays) {
    tell(ResticRetryNotice{restic_lock_left_sentence(restic_repository_host(config.repository)), std::nullopt});
  }
  return std::unexpected(*retries.gave_up());
}

}  // namespace vantrel::supervisor::restic
