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
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text/decimal_number.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/job/process.hpp"
#include "supervisor/log.hpp"
#include "supervisor/thread.hpp"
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

// Closes a folder listing however the reading of it ends.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirListing = std::unique_ptr<DIR, DirCloser>;

// The listing of a process's threads, /proc/PID/task; empty once the process has gone.
DirListing open_threads(int proc, std::uint32_t pid) {
  char path[32];
  auto formatted = fmt::format_to_n(path, sizeof path - 1, "{}/task", pid);
  *formatted.out = '\0';
  const int tasks_fd = ::openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (tasks_fd < 0) return nullptr;
  DIR* tasks = ::fdopendir(tasks_fd);
  if (tasks == nullptr) ::close(tasks_fd);
  return DirListing(tasks);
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

// A process that a teardown has found in the tree, watched until it has ended. The
// handle (a pidfd) is opened as soon as the scan has found the process, so its end is
// seen however long it takes, even once its pid has been given to another process;
// without one (no descriptor to be had) /proc is asked after the pid instead.
struct Ending {
  std::uint32_t pid = 0;
  unique_fd handle;
};

bool has_ended(const Ending& process) {
  if (!process.handle) return detail::proc_shows_ended(process.pid);
  pollfd wait{process.handle.get(), POLLIN, 0};
  return ::poll(&wait, 1, 0) > 0;
}

// Adds the processes of a scan that are not watched yet. One whose watched namesake has
// ended is a new process under a reused pid, so ended ones are dropped first.
void watch_found_processes(std::vector<Ending>& ending, const std::vector<std::uint32_t>& owned) {
  std::erase_if(ending, has_ended);
  for (std::uint32_t pid : owned) {
    if (std::ranges::any_of(ending, [pid](const Ending& process) { return process.pid == pid; })) continue;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0 && errno == ESRCH) continue;  // already gone
    ending.push_back(Ending{pid, unique_fd(fd)});
  }
}

// Waits until every watched process has ended, or `at_most` has passed: on the processes
// themselves, so that a tree that dies at once costs no fixed sleep.
void wait_for_processes_to_end(const std::vector<Ending>& ending, std::chrono::milliseconds at_most) {
  std::vector<pollfd> waits;
  for (const Ending& process : ending) {
    if (process.handle) waits.push_back(pollfd{process.handle.get(), POLLIN, 0});
  }
  // A process without a handle cannot be waited on: the whole time is spent, and /proc
  // is asked again after it.
  const bool blind = waits.size() < ending.size() || waits.empty();
  const timespec until = monotonic_after(at_most);
  while (!waits.empty() && !reached(until)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long left_ms = (until.tv_sec - now.tv_sec) * 1000 + (until.tv_nsec - now.tv_nsec) / 1'000'000 + 1;
    if (::poll(waits.data(), waits.size(), static_cast<int>(std::max(left_ms, 1L))) < 0 && errno != EINTR) break;
    std::erase_if(waits, [](const pollfd& wait) { return wait.revents != 0; });
  }
  if (blind || !waits.empty()) sleep_until(until);
}

// The environment of a process whose main thread has exited, from one of its threads
// that still runs; false when none does.
bool read_environ_of_live_thread(int proc, std::uint32_t pid, std::string& contents) {
  const DirListing tasks = open_threads(proc, pid);
  if (!tasks) return false;
  char path[32];
  while (dirent* entry = ::readdir(tasks.get())) {
    auto thread = parse_pid(entry->d_name);
    if (!thread || *thread == pid) continue;
    auto formatted = fmt::format_to_n(path, sizeof path - 1, "{}/environ", *thread);
    *formatted.out = '\0';
    if (read_whole_file_at(::dirfd(tasks.get()), path, contents) && !contents.empty()) return true;
  }
  return false;
}

// A process of `group` on its way out: every thread it still has is exiting, and one of
// them has yet to end. Its memory may already be gone, and its environment, which the scan
// reads, with it, while its files, sockets included, are still open. A process whose main
// thread alone has exited (the others run on) is not leaving.
bool leaving_group(int proc, std::uint32_t pid, std::int32_t group) {
  char path[32];
  auto formatted = fmt::format_to_n(path, sizeof path - 1, "{}/stat", pid);
  *formatted.out = '\0';
  std::string stat;
  if (!read_whole_file_at(proc, path, stat)) return false;
  // The process group is field 5 of the text, the third after the name.
  const auto fields = detail::stat_fields_after_name(stat);
  if (fields.size() < 3 || core::parse_decimal(fields[2]) != static_cast<std::uint64_t>(group)) return false;

  const DirListing tasks = open_threads(proc, pid);
  if (!tasks) return false;
  bool running = false;
  while (dirent* entry = ::readdir(tasks.get())) {
    auto thread = parse_pid(entry->d_name);
    if (!thread) continue;
    formatted = fmt::format_to_n(path, sizeof path - 1, "{}/stat", *thread);
    *formatted.out = '\0';
    if (!read_whole_file_at(::dirfd(tasks.get()), path, stat)) continue;  // it has just gone
    // The state is the first field after the name, the kernel's flags the seventh.
    const auto task = detail::stat_fields_after_name(stat);
    if (task.size() < 7) return false;
    const auto flags = core::parse_decimal(task[6]);
    if (!flags || (*flags & detail::exiting_task_flag) == 0) return false;
    running = running || (task[0] != "Z" && task[0] != "X");
  }
  return running;
}

// Calls `each(proc, pid)` for every process of this user, in /proc listing order, with a
// descriptor of /proc to read its files through.
template <typename Each>
std::expected<void, std::string> for_each_own_process(Each&& each) {
  const DirListing listing(::opendir("/proc"));
  if (!listing) {
    return std::unexpected(fmt::format("Cannot inspect game process ownership: {}", os_error_text(errno)));
  }
  const int proc = ::dirfd(listing.get());
  const uid_t me = ::geteuid();
  while (dirent* entry = ::readdir(listing.get())) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    struct stat status;
    if (::fstatat(proc, entry->d_name, &status, 0) != 0 || status.st_uid != me) continue;
    each(proc, *pid);
  }
  return {};
}

// What one look at /proc finds of a tree: the processes that carry its marker and, given
// the tree's process group, those of the group that are on their way out without it.
struct TreeScan {
  std::vector<std::uint32_t> owned;
  std::vector<std::uint32_t> leaving;
};

std::expected<TreeScan, std::string> scan_tree(std::string_view name, std::optional<std::int32_t> group) {
  std::string marker = fmt::format("{}={}", game_owner_variable, name);
  TreeScan scan;
  std::string contents;  // reused for every environ file
  char path[32];
  auto looked = for_each_own_process([&](int proc, std::uint32_t pid) {
    auto formatted = fmt::format_to_n(path, sizeof path - 1, "{}/environ", pid);
    *formatted.out = '\0';
    auto read = read_whole_file_at(proc, path, contents);
    // A process whose main thread has exited lives on in its other threads, with its
    // sockets; its own environ then cannot be read (ESRCH, or empty on older kernels),
    // and only those threads still show it. A process that is being killed reads the
    // same once its memory has gone, and only its process group still tells whose it is.
    const bool leader_gone = read ? contents.empty() : read.error() == ESRCH;
    if (leader_gone) {
      if (!read_environ_of_live_thread(proc, pid, contents)) contents.clear();
    } else if (!read) {
      return;  // ended, or not ours to read
    }
    if (detail::environ_holds(contents, marker)) {
      scan.owned.push_back(pid);
    } else if (leader_gone && group && *group > 0 && leaving_group(proc, pid, *group)) {
      scan.leaving.push_back(pid);
    }
  });
  if (!looked) return std::unexpected(looked.error());
  return scan;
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

bool proc_shows_ended(std::uint32_t pid) {
  char path[32];
  auto formatted = fmt::format_to_n(path, sizeof path - 1, "/proc/{}/stat", pid);
  *formatted.out = '\0';
  std::string stat;
  if (auto read = read_whole_file_at(AT_FDCWD, path, stat); !read) {
    return read.error() == ENOENT || read.error() == ESRCH;
  }
  // A main thread that has exited shows as a zombie while the process's other threads
  // (counted in field 17 from the state) run on.
  const auto fields = stat_fields_after_name(stat);
  if (fields.size() < 18 || (fields[0] != "Z" && fields[0] != "X")) return false;
  return fields[17] == "1" || fields[17] == "0";
}

}  // namespace detail

std::expected<std::vector<std::uint32_t>, std::string> find_owned_processes(std::string_view name) {
  auto scan = scan_tree(name, std::nullopt);
  if (!scan) return std::unexpected(std::move(scan.error()));
  return std::move(scan->owned);
}

std::expected<void, std::string> kill_owned_processes(std::string_view name,
                                                      std::optional<std::int32_t> process_group) {
  auto owned = find_owned_processes(name);
  if (!owned) return std::unexpected(std::move(owned.error()));
  kill_found_processes(*owned, process_group);
  return {};
}

namespace {

// How long an end that has followed its tree to the last process waits for the marker
// sweep beside it: the sweep reads every process of the user, each read waiting for that
// process's memory lock, so what a neighbour does can hold it up for as long as it likes.
constexpr auto kSweepWait = std::chrono::milliseconds(500);
constexpr auto kRoundPause = std::chrono::milliseconds(10);

// Where one process stands among the others, as its /proc stat shows it without touching
// its memory: its parent, its process group and its session.
struct ProcessLinks {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::uint32_t group = 0;
  std::uint32_t session = 0;
};

// The links of every process of this user, in /proc listing order.
std::expected<std::vector<ProcessLinks>, std::string> list_process_links() {
  std::vector<ProcessLinks> links;
  std::string stat;
  char path[32];
  auto looked = for_each_own_process([&](int proc, std::uint32_t pid) {
    auto formatted = fmt::format_to_n(path, sizeof path - 1, "{}/stat", pid);
    *formatted.out = '\0';
    if (!read_whole_file_at(proc, path, stat)) return;  // it has just gone
    // The parent, group and session are fields 4 to 6 of the text, the first three after
    // the state.
    const auto fields = detail::stat_fields_after_name(stat);
    if (fields.size() < 4) return;
    const auto parent = core::parse_decimal(fields[1]);
    const auto group = core::parse_decimal(fields[2]);
    const auto session = core::parse_decimal(fields[3]);
    if (!parent || !group || !session) return;
    links.push_back(ProcessLinks{pid, static_cast<std::uint32_t>(*parent), static_cast<std::uint32_t>(*group),
                                 static_cast<std::uint32_t>(*session)});
  });
  if (!looked) return std::unexpected(looked.error());
  return links;
}

// True when the process's environment carries the marker; read for one process the links
// alone cannot place.
bool carries_marker(std::uint32_t pid, std::string_view marker) {
  char path[40];
  auto formatted = fmt::format_to_n(path, sizeof path - 1, "/proc/{}/environ", pid);
  *formatted.out = '\0';
  std::string contents;
  auto read = read_whole_file_at(AT_FDCWD, path, contents);
  if (!read || contents.empty()) {
    const DirListing proc(::opendir("/proc"));
    if (!proc || !read_environ_of_live_thread(::dirfd(proc.get()), pid, contents)) return false;
  }
  return detail::environ_holds(contents, marker);
}

bool leaving_group_at(std::uint32_t pid, std::int32_t group) {
  const DirListing proc(::opendir("/proc"));
  return proc && leaving_group(::dirfd(proc.get()), pid, group);
}

// Kills a watched process through its handle, which cannot reach another process once
// its pid has been given out again; without one, through its pid.
void kill_watched(const Ending& process) {
  if (process.handle && ::syscall(SYS_pidfd_send_signal, process.handle.get(), SIGKILL, nullptr, 0) == 0) return;
  if (!process.handle) ::kill(static_cast<pid_t>(process.pid), SIGKILL);
}

// The whole-/proc look for the tree's marker, beside the following of its links: it finds
// what left the tree's links behind (a process whose parent has exited, in a session of its
// own). Passes, each killing what it found, go on until one finds nothing, for at most
// kTreeEndBound. Its state is shared with the end that started it, which may have returned
// before it is done.
struct MarkerSweep {
  std::string name;
  std::mutex lock;  // guards found, finished, error and abandoned
  std::condition_variable changed;
  std::vector<std::uint32_t> found;  // found by a pass, not yet taken by the end
  bool finished = false;             // a pass found nothing, or the bound came
  std::optional<std::string> error;  // /proc could not be listed
  bool abandoned = false;            // the end has returned: nobody takes what is found
  bool escaped_read = false;         // a pass has read those that left the tree's links
};

// The user's processes in the order a sweep reads them: first those that left a tree's
// links as a daemon does (whose parent is pid 1 or not of this user, this process or one of
// its ancestors, as a subreaper that took in an orphan is, or that lead a session of their
// own), which are few and which the following cannot find; then the rest. A pass beside a
// neighbour with hundreds of processes takes seconds, and what escaped is found at its start
// rather than at its end.
std::expected<std::array<std::vector<std::uint32_t>, 2>, std::string> sweep_order() {
  auto links = list_process_links();
  if (!links) return std::unexpected(std::move(links.error()));
  std::map<std::uint32_t, std::uint32_t> parents;
  for (const ProcessLinks& process : *links) parents.emplace(process.pid, process.parent);
  std::set<std::uint32_t> ancestors = {static_cast<std::uint32_t>(::getpid())};
  for (auto at = parents.find(static_cast<std::uint32_t>(::getpid()));
       at != parents.end() && at->second > 1 && ancestors.insert(at->second).second;) {
    at = parents.find(at->second);
  }
  std::array<std::vector<std::uint32_t>, 2> order;
  for (const ProcessLinks& process : *links) {
    const bool escaped = process.parent <= 1 || !parents.contains(process.parent) ||
                         ancestors.contains(process.parent) || process.session == process.pid;
    order[escaped ? 0 : 1].push_back(process.pid);
  }
  return order;
}

void run_marker_sweep(const std::shared_ptr<MarkerSweep>& sweep) {
  const timespec deadline = monotonic_after(kTreeEndBound);
  const std::string marker = fmt::format("{}={}", game_owner_variable, sweep->name);
  std::set<std::uint32_t> found_alone;  // found once the end had returned
  while (true) {
    auto order = sweep_order();
    if (!order) {
      std::lock_guard guard(sweep->lock);
      sweep->error = std::move(order.error());
      sweep->finished = true;
      break;
    }
    // What each part of the pass finds is killed and handed to the end before the next is
    // read.
    bool found_any = false;
    for (std::size_t part = 0; part < order->size(); ++part) {
      std::vector<std::uint32_t> owned;
      for (std::uint32_t pid : (*order)[part]) {
        if (carries_marker(pid, marker)) owned.push_back(pid);
      }
      if (!owned.empty()) {
        found_any = true;
        kill_found_processes(owned, std::nullopt);
      }
      std::lock_guard guard(sweep->lock);
      if (part == 0) sweep->escaped_read = true;
      if (owned.empty()) {
        if (part == 0) sweep->changed.notify_all();
        continue;
      }
      if (sweep->abandoned) found_alone.insert(owned.begin(), owned.end());
      sweep->found.insert(sweep->found.end(), owned.begin(), owned.end());
      sweep->changed.notify_all();
    }
    std::unique_lock guard(sweep->lock);
    if (!found_any || reached(deadline)) {
      sweep->finished = true;
      // The end that started it says so itself while it waits.
      if (found_any && sweep->abandoned) {
        log("Processes of the game job {} that had left its process group still ran after {} s of kill passes.",
            sweep->name, kTreeEndBound.count());
      }
      break;
    }
    guard.unlock();
    sleep_until(monotonic_after(kRoundPause));
  }
  if (!found_alone.empty()) {
    log("Killed {} process(es) of the game job {} that had left its process group, after its end (pids {}).",
        found_alone.size(), sweep->name, fmt::join(found_alone, ", "));
  }
  sweep->changed.notify_all();
}

// Starts the sweep on a thread of its own. It ends by itself, once a pass finds nothing or
// kTreeEndBound has passed (each pass ends once the reads it waits on do), and holds only
// the shared state: nothing it touches goes away before it. Without a thread the sweep
// runs here, before the end goes on.
std::shared_ptr<MarkerSweep> start_marker_sweep(std::string_view name) {
  auto sweep = std::make_shared<MarkerSweep>();
  sweep->name = std::string(name);
  auto thread = spawn_thread(ThreadOptions{.name = "tree-sweep"}, [sweep] { run_marker_sweep(sweep); });
  if (thread) {
    thread->detach();
  } else {
    run_marker_sweep(sweep);
  }
  return sweep;
}

// Ends the tree by following it: the processes it holds are found through what is cheap
// and certain (the children of a process of the tree, the members of a process group or
// session that a process of the tree leads, the tree's process group while its leader
// carries the marker), seen in every process's /proc stat, which does not touch the
// process's memory. Each is watched through a pidfd and killed through it. The whole-/proc
// look for the marker runs beside it (MarkerSweep) for what left those links; once the
// following has found nothing left, the end waits kSweepWait at most for the sweep. When it
// found nothing at all to follow in the job's group (a tree that ended before its end was
// asked), it waits for the sweep to have read the few processes that left a tree's links,
// which nothing else finds; the rest of the sweep goes on beside, and what it finds then is
// killed and named in the log. Without a group to follow (a tree an earlier run left), the
// sweep is all there is, and the end waits for it. Gives the pids still running when
// kTreeEndBound came first; none once the tree has gone.
std::expected<std::vector<std::uint32_t>, std::string> end_game_tree(std::string_view name,
                                                                     std::optional<std::int32_t> process_group) {
  const timespec deadline = monotonic_after(kTreeEndBound);
  const std::string marker = fmt::format("{}={}", game_owner_variable, name);
  const std::optional<std::uint32_t> job_group =
      process_group && *process_group > 0 ? std::optional(static_cast<std::uint32_t>(*process_group)) : std::nullopt;
  auto sweep = start_marker_sweep(name);
  struct Abandon {
    MarkerSweep& sweep;
    ~Abandon() {
      std::lock_guard guard(sweep.lock);
      sweep.abandoned = true;
    }
  } abandon{*sweep};

  // A process being killed loses its environment before it closes its files (its sockets
  // stay open while the kernel frees its memory), so a process once found is waited on
  // through its handle until it has ended.
  std::vector<Ending> ending;
  std::set<std::uint32_t> tree;           // every process found in the tree, for the links
  std::set<std::uint32_t> refused;        // of the job's group, without the marker
  std::optional<timespec> followed_at;    // when the following first found nothing left
  std::vector<std::uint32_t> last_swept;  // what the sweep found last
  while (true) {
    auto links = list_process_links();
    if (!links) return std::unexpected(std::move(links.error()));
    std::vector<std::uint32_t> fresh;
    // A parent counts only while it runs: the pid of one that has ended may have been given
    // to another process since. A group or session id is not given out again while a
    // process is still in it.
    std::erase_if(ending, has_ended);
    std::set<std::uint32_t> running;
    for (const Ending& process : ending) running.insert(process.pid);
    // Taken again until nothing new is linked: a child may be listed before its parent.
    for (bool grew = true; grew;) {
      grew = false;
      for (const ProcessLinks& process : *links) {
        if (tree.contains(process.pid)) continue;
        bool member =
            running.contains(process.parent) || tree.contains(process.group) || tree.contains(process.session);
        if (!member && job_group && process.group == *job_group && !refused.contains(process.pid)) {
          // The group is the tree's only while a process of it carries the marker: its
          // id may have been given to another group since.
          member = carries_marker(process.pid, marker);
          if (!member && leaving_group_at(process.pid, static_cast<std::int32_t>(*job_group))) {
            watch_found_processes(ending, {process.pid});
          }
          if (!member) refused.insert(process.pid);
        }
        if (!member) continue;
        tree.insert(process.pid);
        running.insert(process.pid);
        fresh.push_back(process.pid);
        grew = true;
      }
    }
    std::vector<std::uint32_t> swept;
    bool sweep_finished = false;
    bool escaped_read = false;
    {
      std::lock_guard guard(sweep->lock);
      if (sweep->error) return std::unexpected(*sweep->error);
      swept.swap(sweep->found);
      sweep_finished = sweep->finished;
      escaped_read = sweep->escaped_read;
    }
    for (std::uint32_t pid : swept) {
      if (tree.insert(pid).second) fresh.push_back(pid);
    }
    watch_found_processes(ending, fresh);
    std::erase_if(ending, has_ended);
    // What the sweep still finds is still the tree's, even gone by the time it is watched.
    if (!ending.empty() || !swept.empty()) followed_at.reset();
    if (!swept.empty()) last_swept = std::move(swept);

    if (fresh.empty() && ending.empty()) {
      if (sweep_finished) return std::vector<std::uint32_t>{};
      if (!followed_at) followed_at = monotonic_after(kSweepWait);
      // With nothing followed, only the sweep can find what is left of the tree.
      if (tree.empty() ? job_group && escaped_read : reached(*followed_at)) return std::vector<std::uint32_t>{};
    }
    if (reached(deadline)) {
      if (tree.empty() && !sweep_finished) {
        return std::unexpected(fmt::format("Cannot inspect game process ownership: {}", os_error_text(ETIMEDOUT)));
      }
      std::vector<std::uint32_t> left;
      for (const Ending& process : ending) left.push_back(process.pid);
      if (left.empty()) left = std::move(last_swept);
      return left;
    }
    // Every round kills again, so children started during the teardown go too. A process
    // of the tree that leads a group takes the group with it.
    for (const Ending& process : ending) {
      const auto links_of = std::ranges::find(*links, process.pid, &ProcessLinks::pid);
      if (links_of != links->end() && links_of->group == process.pid && !has_ended(process)) {
        ::kill(-static_cast<pid_t>(process.pid), SIGKILL);
      }
      kill_watched(process);
    }
    if (ending.empty()) {
      // Nothing to wait on: a pause, as the sweep goes on.
      std::unique_lock guard(sweep->lock);
      sweep->changed.wait_for(guard, kRoundPause, [&] {
        return sweep->finished || !sweep->found.empty() || (tree.empty() && job_group && sweep->escaped_read);
      });
    } else {
      wait_for_processes_to_end(ending, kRoundPause);
    }
  }
}

}  // namespace

std::expected<void, std::string> kill_and_wait_game_tree(std::string_view name,
                                                         std::optional<std::int32_t> process_group) {
  auto left = end_game_tree(name, process_group);
  if (!left) return std::unexpected(std::move(left.error()));
  if (!left->empty()) {
    return std::unexpected(std::string("The previous game process tree has not exited. Save links were retained."));
  }
  return {};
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
  // One pass misses a process caught in its fork or exec as the scan reads it, and what the
  // tree starts between the scan and the kill: the passes go on until the tree is empty.
  auto left = end_game_tree(job.name(), job_process_group(job));
  if (!left) {
    log("Could not end the processes left by a game job: {}", left.error());
  } else if (!left->empty()) {
    log("The processes left by the game job {} still ran after {} s of kill passes (pids {}); they are left running.",
        job.name(), kTreeEndBound.count(), fmt::join(*left, ", "));
  }
}

void drop_game_job(std::optional<GameJob> job) { job.reset(); }

}  // namespace vantrel::supervisor
