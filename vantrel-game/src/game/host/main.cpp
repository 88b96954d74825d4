#include "game/host/main.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text/decimal_number.hpp"
#include "core/unicode.hpp"
#include "game/host/instance/discovery.hpp"
#include "game/host/instance/folder.hpp"
#include "game/host/instance/live_host.hpp"
#include "game/host/instance/lock_holder.hpp"
#include "game/host/loop.hpp"
#include "game/host/open_file_limit.hpp"
#include "game/host/panic_hook.hpp"
#include "game/host/workers/game_leftovers.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/env_text.hpp"
#include "supervisor/errors/crash_folder.hpp"
#include "supervisor/fetcher/build_id.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/log.hpp"
#include "supervisor/panic.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;

constexpr auto kLockRetryPause = std::chrono::milliseconds(500);
// A day: a longer lock wait given to the tests' variable is taken as this.
constexpr std::uint64_t kLongestLockWaitSetting = 86400;
// Set by `host --detach` for the copy it starts, whose standard error is then a pipe to
// it: the copy says there why it waits or fails, and lets go of the pipe once it serves.
constexpr const char* kDetachedVariable = "VANTREL_HOST_DETACHED";
// How long start-up waits, in all, for the workers of a host killed outright to let go
// of their server folders: they die with it, but not in the same instant.
constexpr auto kEarlierWorkersWait = std::chrono::seconds(5);

std::optional<std::uint32_t> host_parse_pid(std::string_view text) {
  const auto value = core::parse_plus_decimal(text, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<fs::path> host_own_program() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) return std::nullopt;
  return self;
}

// In the child before the program is loaded: a session of its own, so that a Ctrl-C or a
// hang-up meant for the terminal or script that started the host never reaches it.
int start_own_session(std::intptr_t /*unused*/) noexcept { return ::setsid() < 0 ? errno : 0; }

// Passes on what the detached copy writes to its standard error until the copy lets go of
// it: once it serves, or as it exits.
void relay_detached_copy(int from) {
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    // A caller that no longer reads its standard error does not stop the copy's start.
    (void)supervisor::write_all(2, std::string_view(buffer, static_cast<std::size_t>(got)));
  }
}

// Starts the host again without --detach, in a session of its own, its standard input and
// output on the null device and its standard error a pipe to this process, which passes on
// what the copy says until it serves: 0 then, as when another host serves already; the
// copy's own status when it gave up (its reason is on standard error by then).
std::expected<int, std::string> host_detach(const HostOptions& options) {
  auto program = host_own_program();
  if (!program) return std::unexpected(std::string("The host cannot find its own program."));
  supervisor::ChildCommand command;
  command.program = program->native();
  command.args = {"host"};
  if (options.parent) {
    command.args.push_back("--parent");
    command.args.push_back(std::to_string(*options.parent));
  }
  command.env_changes[kDetachedVariable] = "1";
  command.stdin_mode = supervisor::Stdio::null;
  command.stdout_mode = supervisor::Stdio::null;
  command.stderr_mode = supervisor::Stdio::pipe;
  command.pre_exec_hooks.push_back(supervisor::PreExecHook{.run = start_own_session});
  auto child = supervisor::spawn_child(std::move(command));
  if (!child) {
    return std::unexpected(fmt::format("The host could not be started: {}", supervisor::os_error_text(child.error())));
  }
  relay_detached_copy(child->stderr_pipe.get());
  // The copy publishes host.json before it lets go of its standard error: one that names it
  // means it serves (and goes on running); anything else means it is exiting.
  const pid_t copy = child->handle->pid();
  if (auto folder = choose_host_folder(host_folder_environment())) {
    if (const auto published = read_discovery(*folder);
        published && published->pid == static_cast<std::uint32_t>(copy)) {
      return 0;
    }
  }
  auto status = child->handle->wait();
  if (!status) {
    return std::unexpected(
        fmt::format("The host's start could not be followed: {}", supervisor::os_error_text(status.error())));
  }
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  return std::unexpected(fmt::format("The Vantrel host ended by signal {} before it served.", WTERMSIG(*status)));
}

// In a copy that `host --detach` started: whether it is one (the mark is taken out of the
// environment, so that no program the host starts inherits it).
bool take_detached_mark() {
  const bool detached = supervisor::env_text(kDetachedVariable).has_value();
  if (detached) (void)::unsetenv(kDetachedVariable);
  return detached;
}

// The copy serves: its standard error goes to the null device, as a detached host's does,
// which also tells `host --detach` that its wait is over.
void leave_detaching_process() {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  (void)::dup2(null, 2);
  (void)::close(null);
}

// Descriptors the host was started with beyond the standard three (an application's
// pipes, say) would keep their other ends from ever seeing their end.
void close_inherited_descriptors() {
  std::vector<int> open;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    int fd = 0;
    auto [stop, error] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (error == std::errc() && stop == name.data() + name.size()) open.push_back(fd);
  }
  ::closedir(listing);
  for (int fd : open) {
    if (fd > 2) (void)::close(fd);
  }
}

std::int64_t host_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
}

// "10 minutes", "45 seconds", "1 second".
std::string lock_wait_text(std::chrono::seconds wait) {
  const auto seconds = wait.count();
  if (seconds >= 120) {
    const auto minutes = (seconds + 30) / 60;
    return fmt::format("{} minutes", minutes);
  }
  return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

// What a host that finds the lock held and no host answering says once per holder.
void say_lock_wait(const std::filesystem::path& folder, std::optional<pid_t> holder, std::chrono::seconds wait) {
  if (holder) {
    supervisor::log(
        "The Vantrel host with pid {} holds the host lock but does not answer; waiting up to {} for it to answer or "
        "end.",
        *holder, lock_wait_text(wait));
  } else {
    supervisor::log(
        "Another process holds the Vantrel host lock ({}) but no host answers; waiting up to {} for it to "
        "answer or end.",
        core::unicode::to_valid_utf8((folder / "host.lock").native()), lock_wait_text(wait));
  }
}

std::string lock_wait_failure(const std::filesystem::path& folder, std::optional<pid_t> holder,
                              std::chrono::seconds wait) {
  if (holder) {
    return fmt::format(
        "The Vantrel host with pid {} still holds the host lock and has not answered for {}. End that process (kill "
        "-9 {}), then start the host again.",
        *holder, lock_wait_text(wait), *holder);
  }
  return fmt::format(
      "Another process still holds the Vantrel host lock ({}) and no host has answered for {}. End the process "
      "that holds it, then start the host again.",
      core::unicode::to_valid_utf8((folder / "host.lock").native()), lock_wait_text(wait));
}

}  // namespace

std::expected<HostOptions, std::string> parse_host_options(const std::vector<std::string>& args) {
  HostOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--detach") {
      options.detach = true;
    } else if (args[i] == "--parent") {
      std::optional<std::uint32_t> pid;
      if (i + 1 < args.size()) pid = host_parse_pid(args[++i]);
      if (!pid) return std::unexpected(std::string("--parent needs the app's process id."));
      options.parent = pid;
    } else {
      return std::unexpected(fmt::format("host takes --detach and --parent; got {}.", args[i]));
    }
  }
  return options;
}

std::chrono::seconds longest_lock_wait_from(const std::optional<std::string>& text) {
  const auto value = text ? core::parse_plus_decimal(*text) : std::nullopt;
  if (!value) return kLongestLockWait;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(*value, kLongestLockWaitSetting)));
}

std::expected<std::optional<HostStartup>, std::string> start_host(const HostOptions& options) {
  auto folder = choose_host_folder(host_folder_environment());
  if (!folder) return std::unexpected(folder.error());

  // Crash files: a panic on any host thread leaves one for the next drain once the crash
  // folder is set, which waits until the folder is known to be this user's own.
  install_panic_hook();
  std::set_terminate(supervisor::panic_on_terminate);
  const auto started = std::chrono::steady_clock::now();

  supervisor::unique_fd lock;
  // The wait is told once per holder of the lock.
  bool told = false;
  std::optional<pid_t> told_holder;
  while (true) {
    auto attempt = try_host_lock(*folder);
    if (!attempt) {
      remove_waiting_file_if_ours(*folder);
      return std::unexpected(attempt.error());
    }
    if (*attempt) {
      lock = std::move(**attempt);
      break;
    }
    // Only a host that answers serves this user. A host.json whose host does not answer is
    // a dying host's (it holds the lock until it has exited), a stopped or hung one's, or a
    // stale one: this host waits for the lock as if there were none, and says so.
    const auto published = read_discovery(*folder);
    if (published && published_host_answers(*folder, *published, kLiveHostAnswerWait)) {
      remove_waiting_file_if_ours(*folder);
      supervisor::log("A Vantrel host is already running for this user.");
      return std::optional<HostStartup>();
    }
    const auto holder = host_lock_holder(*folder);
    if (!told || told_holder != holder) {
      say_lock_wait(*folder, holder, options.longest_lock_wait);
      told = true;
      told_holder = holder;
    }
    if (host_seconds_since(started) > options.longest_lock_wait.count()) {
      remove_waiting_file_if_ours(*folder);
      return std::unexpected(lock_wait_failure(*folder, holder, options.longest_lock_wait));
    }
    write_waiting_file(*folder);
    std::this_thread::sleep_for(kLockRetryPause);
  }

  (void)::unlink((*folder / "host.waiting").c_str());
  (void)supervisor::errors::set_app_errors_dir((*folder / "crashes").string());
  write_pid_file(*folder);
  // Before anyone can start a server again: what the previous host's games left holds
  // their ports.
  end_leftovers_of_earlier_host(*folder, kEarlierWorkersWait);
  auto socket = host_listen(*folder);
  if (!socket) return std::unexpected(socket.error());

  auto build = supervisor::running_build_id();
  if (!build) {
    if (build.error().kind == supervisor::BuildIdError::Kind::program_unknown) {
      return std::unexpected(std::string("The host cannot identify its build."));
    }
    return std::unexpected(build.error().message);
  }
  const auto pid = static_cast<std::uint32_t>(::getpid());
  if (auto written = write_discovery(*folder, Discovery{socket->endpoint, pid, *build}); !written) {
    return std::unexpected(written.error());
  }
  supervisor::log("Vantrel host {} listening at {} (pid {}).", *build, socket->endpoint, pid);
  return std::optional<HostStartup>(HostStartup{std::move(*folder), std::move(lock), std::move(*socket),
                                                std::move(*build), pid, options.parent, started});
}

std::expected<int, std::string> host_main(const std::vector<std::string>& args) {
  auto options = parse_host_options(args);
  if (!options) return std::unexpected(options.error());
  if (options->detach) return host_detach(*options);
  const bool detached = take_detached_mark();
  options->longest_lock_wait = longest_lock_wait_from(supervisor::env_text("VANTREL_HOST_LOCK_WAIT_SECS"));
  // Only the program's own start may do this: a host started inside another program (as
  // the tests do) must leave that program's descriptors alone.
  close_inherited_descriptors();
  raise_open_file_limit();
  HostLoopOptions loop;
  loop.most_clients = fit_to_open_file_limit();
  auto startup = start_host(*options);
  if (!startup) return std::unexpected(startup.error());
  if (!*startup) return 0;
  if (detached) leave_detaching_process();
  if (auto ran = run_host(std::move(**startup), std::move(loop)); !ran) return std::unexpected(ran.error());
  return 0;
}

}  // namespace vantrel::game::host
