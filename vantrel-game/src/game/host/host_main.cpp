#include "game/host/host_main.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/decimal_number.hpp"
#include "game/host/discovery.hpp"
#include "game/host/game_leftovers.hpp"
#include "game/host/host_folder.hpp"
#include "game/host/host_loop.hpp"
#include "game/host/live_host.hpp"
#include "game/host/open_file_limit.hpp"
#include "game/host/panic_hook.hpp"
#include "supervisor/child_command.hpp"
#include "supervisor/errors/crash_folder.hpp"
#include "supervisor/fetcher/build_id.hpp"
#include "supervisor/log.hpp"
#include "supervisor/panic.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;

constexpr auto kLockRetryPause = std::chrono::milliseconds(500);
constexpr std::int64_t kLongestLockWaitSeconds = 599;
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

// Starts the host again without --detach, in a session of its own, every standard stream
// on the null device, and does not wait for it.
std::expected<void, std::string> host_detach(const HostOptions& options) {
  auto program = host_own_program();
  if (!program) return std::unexpected(std::string("The host cannot find its own program."));
  supervisor::ChildCommand command;
  command.program = program->native();
  command.args = {"host"};
  if (options.parent) {
    command.args.push_back("--parent");
    command.args.push_back(std::to_string(*options.parent));
  }
  command.stdin_mode = supervisor::Stdio::null;
  command.stdout_mode = supervisor::Stdio::null;
  command.stderr_mode = supervisor::Stdio::null;
  command.pre_exec_hooks.push_back(supervisor::PreExecHook{.run = start_own_session});
  if (auto child = supervisor::spawn_child(std::move(command)); !child) {
    return std::unexpected(fmt::format("The host could not be started: {}", supervisor::os_error_text(child.error())));
  }
  return {};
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

std::expected<std::optional<HostStartup>, std::string> start_host(const HostOptions& options) {
  auto folder = choose_host_folder(host_folder_environment());
  if (!folder) return std::unexpected(folder.error());

  // Crash files: a panic on any host thread leaves one for the next drain once the crash
  // folder is set, which waits until the folder is known to be this user's own.
  install_panic_hook();
  std::set_terminate(supervisor::panic_on_terminate);
  const auto started = std::chrono::steady_clock::now();

  supervisor::unique_fd lock;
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
    // A host.json whose host does not answer is a dying host's (it holds the lock until
    // it has exited) or a stale one: this host waits for the lock as if there were none.
    const auto published = read_discovery(*folder);
    if (host_seconds_since(started) > kLongestLockWaitSeconds ||
        (published && published_host_answers(*folder, *published, kLiveHostAnswerWait))) {
      remove_waiting_file_if_ours(*folder);
      supervisor::log("A Vantrel host is already running for this user.");
      return std::optional<HostStartup>();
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

std::expected<void, std::string> host_main(const std::vector<std::string>& args) {
  auto options = parse_host_options(args);
  if (!options) return std::unexpected(options.error());
  if (options->detach) return host_detach(*options);
  // Only the program's own start may do this: a host started inside another program (as
  // the tests do) must leave that program's descriptors alone.
  close_inherited_descriptors();
  raise_open_file_limit();
  HostLoopOptions loop;
  loop.most_clients = fit_to_open_file_limit();
  auto startup = start_host(*options);
  if (!startup) return std::unexpected(startup.error());
  if (!*startup) return {};
  return run_host(std::move(**startup), std::move(loop));
}

}  // namespace vantrel::game::host
