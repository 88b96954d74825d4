#include "supervisor/job/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "supervisor/child_command.hpp"
#include "supervisor/log.hpp"
#include "supervisor/read_file.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {
namespace {

std::atomic<std::uint64_t> game_name_sequence{0};
std::atomic<std::uint64_t> save_name_sequence{0};

std::uint64_t unix_nanoseconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::string ownership_name(std::string_view prefix, std::atomic<std::uint64_t>& sequence) {
  std::uint64_t number = sequence.fetch_add(1, std::memory_order_relaxed);
  return fmt::format("{}-{}-{}-{}", prefix, ::getpid(), unix_nanoseconds(), number);
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Sleeps on the monotonic clock until `until`, resuming after interruptions.
void sleep_until(const timespec& until) {
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

timespec monotonic_after(std::chrono::nanoseconds delay) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  auto total = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) + delay;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(total);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((total - seconds).count())};
}

bool reached(const timespec& deadline) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// One SIGKILL pass over processes found carrying a marker. The group goes first, but only
// while its leader is among them: otherwise the group id may already name a group that
// is not ours.
void kill_found_processes(const std::vector<std::uint32_t>& owned, std::optional<std::int32_t> process_group) {
  if (process_group && *process_group > 0 &&
      std::find(owned.begin(), owned.end(), static_cast<std::uint32_t>(*process_group)) != owned.end()) {
    ::kill(-*process_group, SIGKILL);
  }
  for (std::uint32_t pid : owned) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// Waits until every one of `pids` has ended, or `at_most` has passed: on the processes
// themselves (pidfds), so that a tree that dies at once costs no fixed sleep.
void wait_for_processes_to_end(const std::vector<std::uint32_t>& pids, std::chrono::milliseconds at_most) {
  std::vector<unique_fd> handles;
  std::vector<pollfd> waits;
  bool blind = false;  // some process could not be watched: the whole wait is spent
  for (std::uint32_t pid : pids) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd >= 0) {
      handles.emplace_back(fd);
      waits.push_back(pollfd{fd, POLLIN, 0});
    } else if (errno != ESRCH) {
      blind = true;
    }
  }
  const timespec until = monotonic_after(at_most);
  if (blind) {
    sleep_until(until);
    return;
  }
  while (!waits.empty() && !reached(until)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long left_ms = (until.tv_sec - now.tv_sec) * 1000 + (until.tv_nsec - now.tv_nsec) / 1'000'000 + 1;
    if (::poll(waits.data(), waits.size(), static_cast<int>(std::max(left_ms, 1L))) < 0 && errno != EINTR) {
      sleep_until(until);
      return;
    }
    std::erase_if(waits, [](const pollfd& wait) { return wait.revents != 0; });
  }
}

}  // namespace

GameJob::GameJob(GameJob&& other) noexcept
    : pgid(other.pgid.load()), released(other.released.exchange(true)), name_(std::move(other.name_)) {}

GameJob::~GameJob() {
  if (!released.load()) kill_game_job(*this);
}

std::optional<std::int32_t> job_process_group(const GameJob& job) {
  std::int32_t group = job.pgid.load();
  if (group == 0) return std::nullopt;
  return group;
}

std::string next_game_ownership_name() { return ownership_name("VantrelGame", game_name_sequence); }

std::string next_save_ownership_name() { return ownership_name("Global\\VantrelSave", save_name_sequence); }

GameJob new_ownership_name() { return GameJob(next_game_ownership_name()); }

std::expected<GameJob, std::string> claim_ownership_name(std::string_view name) {
  auto owned = find_owned_processes(name);
  if (!owned) return std::unexpected(std::move(owned.error()));
  if (!owned->empty()) {
    return std::unexpected(
        std::string("Cannot own the game's process tree: the process ownership name is already in use."));
  }
  return std::expected<GameJob, std::string>(std::in_place, std::string(name));
}

namespace detail {

bool environ_holds(std::string_view environ_bytes, std::string_view marker) {
  while (true) {
    std::size_t end = environ_bytes.find('\0');
    if (environ_bytes.substr(0, end) == marker) return true;
    if (end == std::string_view::npos) return false;
    environ_bytes.remove_prefix(end + 1);
  }
}

}  // namespace detail

std::expected<std::vector<std::uint32_t>, std::string> find_owned_processes(std::string_view name) {
  std::string marker = fmt::format("{}={}", game_owner_variable, name);
  const uid_t me = ::geteuid();

  DIR* listing = ::opendir("/proc");
  if (listing == nullptr) {
    return std::unexpected(fmt::format("Cannot inspect game process ownership: {}", os_error_text(errno)));
  }
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{listing};
  const int proc = ::dirfd(listing);

  std::vector<std::uint32_t> owned;
  std::string contents;  // reused for every environ file
  char path[32];
  while (dirent* entry = ::readdir(listing)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    struct stat status;
    if (::fstatat(proc, entry->d_name, &status, 0) != 0 || status.st_uid != me) continue;
    auto formatted = fmt::format_to_n(path, sizeof path - 1, "{}/environ", *pid);
    *formatted.out = '\0';
    if (!read_whole_file_at(proc, path, contents)) continue;  // ended, or not ours to read
    if (detail::environ_holds(contents, marker)) owned.push_back(*pid);
  }
  return owned;
}

std::expected<void, std::string> kill_owned_processes(std::string_view name,
                                                      std::optional<std::int32_t> process_group) {
  auto owned = find_owned_processes(name);
  if (!owned) return std::unexpected(std::move(owned.error()));
  kill_found_processes(*owned, process_group);
  return {};
}

std::expected<void, std::string> kill_and_wait_game_tree(std::string_view name,
                                                         std::optional<std::int32_t> process_group) {
  const timespec deadline = monotonic_after(std::chrono::seconds(10));
  while (true) {
    auto owned = find_owned_processes(name);
    if (!owned) return std::unexpected(std::move(owned.error()));
    if (owned->empty()) return {};
    if (reached(deadline)) {
      return std::unexpected(std::string("The previous game process tree has not exited. Save links were retained."));
    }
    // Every round kills again, so children started during the teardown go too.
    kill_found_processes(*owned, process_group);
    wait_for_processes_to_end(*owned, std::chrono::milliseconds(10));
  }
}

std::expected<void, std::string> reap_saved_game_tree(std::string_view saved_name) {
  constexpr std::string_view prefix = "Global\\VantrelSave-";
  if (!saved_name.starts_with(prefix) || saved_name.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("The saved process ownership name is invalid."));
  }
  return kill_and_wait_game_tree(saved_name, std::nullopt);
}

std::expected<void, std::string> kill_owned_process_tree(const std::shared_ptr<GameJob>& job) {
  if (!job) return std::unexpected(std::string("The game process tree is not owned."));
  auto killed = kill_and_wait_game_tree(job->name(), job_process_group(*job));
  if (!killed) return killed;
  job->released.store(true);
  return {};
}

void kill_game_job(const GameJob& job) {
  if (auto pass = kill_owned_processes(job.name(), job_process_group(job)); !pass) {
    log("Could not end the processes left by a game job: {}", pass.error());
  }
}

void drop_game_job(std::optional<GameJob> job) { job.reset(); }

}  // namespace vantrel::supervisor
