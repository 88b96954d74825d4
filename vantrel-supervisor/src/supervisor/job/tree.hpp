// Owned process trees. Ownership is recorded in the processes themselves: every owned
// child carries VANTREL_GAME_OWNER=<ownership name> in its environment, which its
// descendants inherit, so a later run of the program can find and end a tree that an
// earlier run left behind, by name alone. A GameJob is the in-memory owner of one tree;
// when it goes away without having been released, the tree is killed until it is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::supervisor {

inline constexpr std::string_view game_owner_variable = "VANTREL_GAME_OWNER";

class GameJob {
 public:
  explicit GameJob(std::string name) : name_(std::move(name)) {}
  // Moving hands the tree over: the moved-from job no longer owns anything.
  GameJob(GameJob&& other) noexcept;
  GameJob& operator=(GameJob&&) = delete;
  GameJob(const GameJob&) = delete;
  GameJob& operator=(const GameJob&) = delete;
  // Unless released, kills the tree until it is gone (kill_game_job).
  ~GameJob();

  [[nodiscard]] const std::string& name() const noexcept { return name_; }

  // The tree's process group: the pid of the last child started under this job (each
  // child leads its own group); 0 before the first. Read by any thread for a kill.
  std::atomic<std::int32_t> pgid{0};
  // Set once the tree has been killed and seen gone; a released job does nothing when
  // it goes away.
  std::atomic<bool> released{false};

 private:
  std::string name_;
};

// The process-group argument of the kill operations: the job's pgid, absent while 0.
[[nodiscard]] std::optional<std::int32_t> job_process_group(const GameJob& job);

// A fresh name of the form "VantrelGame-{pid}-{unix nanoseconds}-{sequence}".
[[nodiscard]] std::string next_game_ownership_name();
// A fresh name of the form "Global\VantrelSave-{pid}-{unix nanoseconds}-{sequence}", for
// runs with save mounts; the sequence is separate from the one above.
[[nodiscard]] std::string next_save_ownership_name();

// A new job with a fresh name from next_game_ownership_name().
[[nodiscard]] GameJob new_ownership_name();

// A job for `name`, refused while any process still carries that name's marker.
[[nodiscard]] std::expected<GameJob, std::string> claim_ownership_name(std::string_view name);

// The pids of this user's processes whose environment holds exactly
// VANTREL_GAME_OWNER=<name>, in /proc listing order. A process whose main thread has
// exited is read through a thread that still runs.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> find_owned_processes(std::string_view name);

// One SIGKILL pass over the tree (the group first, while its leader still carries the
// marker); does not wait.
[[nodiscard]] std::expected<void, std::string> kill_owned_processes(std::string_view name,
                                                                    std::optional<std::int32_t> process_group);

// How long the passes that end a tree go on at most.
inline constexpr std::chrono::seconds kTreeEndBound{10};

// Kill passes every 10 ms until no process carries the marker and every process that
// carried it has ended (exited, or a zombie), for at most 10 s. With a process group, what
// of that group is already on its way out is waited for too: a process being killed shows
// its environment no longer, only its group, and keeps its sockets until it has exited.
[[nodiscard]] std::expected<void, std::string> kill_and_wait_game_tree(std::string_view name,
                                                                       std::optional<std::int32_t> process_group);

// Ends a tree left behind under a saved "Global\VantrelSave-" name.
[[nodiscard]] std::expected<void, std::string> reap_saved_game_tree(std::string_view saved_name);

// Kills the job's tree and waits for it to go; marks the job released on success.
[[nodiscard]] std::expected<void, std::string> kill_owned_process_tree(const std::shared_ptr<GameJob>& job);

// What a job that was not released does when it goes away: the passes of
// kill_and_wait_game_tree, each killing again what the tree started meanwhile, until the
// tree is gone or 10 s have passed (said in the log, as a failure to scan is).
void kill_game_job(const GameJob& job);

// Lets a job held by value go (its destructor does the work).
void drop_game_job(std::optional<GameJob> job);

namespace detail {
// True when one zero-separated entry of `environ_bytes` equals `marker` exactly; the
// last entry counts even without a zero byte after it.
[[nodiscard]] bool environ_holds(std::string_view environ_bytes, std::string_view marker);
// True when /proc shows that the process has ended: no entry, or a zombie with no other
// thread still running. A pid reused since says nothing about the process that had it.
[[nodiscard]] bool proc_shows_ended(std::uint32_t pid);
}  // namespace detail

}  // namespace vantrel::supervisor
