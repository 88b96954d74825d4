// A started game process and its shared control handle: the pipe ends (each taken once),
// waiting, signals to the child's tree, and resident memory and CPU time from /proc.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "supervisor/children/command.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {

// A port a child will use: not used to start it, only handed back by process_port_ranges.
struct ProcessPort {
  std::uint16_t port = 0;
  std::uint16_t protocol = 0;  // the caller's protocol code
};

// The end of a child. `exit_code` is absent when a signal ended it.
struct ProcessExit {
  std::optional<std::int32_t> exit_code;
  bool success = false;  // exited by itself with code 0

  friend bool operator==(const ProcessExit&, const ProcessExit&) = default;
};

[[nodiscard]] ProcessExit process_exit_from_wait_status(int wait_status);

enum class SignalKind { interrupt, terminate, kill };

// Shared by every holder that signals or measures the child (the supervisor thread,
// statistics watchers). Its fields never change once made; it holds a reference to the
// job, so the tree is killed only after the last holder has let go.
struct ProcessControl {
  std::shared_ptr<GameJob> job;  // always set by spawn_game_process
  std::uint32_t pid = 0;
  // The child's handle, so that no signal goes to the pid after it has been collected.
  std::shared_ptr<ChildHandle> child;
};

// Signals the child (interrupt, terminate) or kills its tree (kill). Only an interrupt
// that cannot be delivered is an error: "the server did not accept the request to shut down."
[[nodiscard]] std::expected<void, std::string> signal_process_tree(const ProcessControl& control, SignalKind kind);

struct ProcessStats {
  std::uint64_t resident_kb = 0;
  double cpu_seconds = 0;
};

// Resident memory and CPU time of the child; absent when /proc does not tell.
[[nodiscard]] std::optional<ProcessStats> read_process_stats(const ProcessControl& control);

// One started child, used by one thread at a time (its monitor). Going away closes the
// pipe ends still inside it; it neither signals nor waits for the child.
struct GameProcess {
  std::vector<ProcessPort> ports;
  // Each pipe end is present (valid) until taken.
  unique_fd stdin_writer;
  unique_fd stdout_reader;
  unique_fd stderr_reader;
  std::shared_ptr<ChildHandle> child;
  std::shared_ptr<ProcessControl> control;
  std::uint32_t pid = 0;
};

// Moves the pipe ends of a freshly started child into a GameProcess, leaving the child
// handle with only its pid and exit status.
[[nodiscard]] GameProcess wrap_child(ChildProcess child);

[[nodiscard]] std::uint32_t game_process_pid(const GameProcess& process);
[[nodiscard]] std::optional<unique_fd> take_process_stdin(GameProcess& process);
[[nodiscard]] std::optional<unique_fd> take_process_stdout(GameProcess& process);
[[nodiscard]] std::optional<unique_fd> take_process_stderr(GameProcess& process);

// nullopt while the child runs; the error is the operating system's error text.
[[nodiscard]] std::expected<std::optional<ProcessExit>, std::string> try_wait_process(GameProcess& process);
[[nodiscard]] std::expected<ProcessExit, std::string> wait_process(GameProcess& process);

[[nodiscard]] std::shared_ptr<ProcessControl> get_process_control(const GameProcess& process);

// Ends a child this process started, with its tree: SIGKILL through the child's handle to
// the process group it leads and to the child itself, which reaches a child that no scan
// can see (one that replaced its environment, dropping its marker); then the kill passes
// of its job for the rest of the tree; then a wait for the child of at most `bound`. False
// when it still ran then: the caller names it and goes on.
[[nodiscard]] bool end_started_process(GameProcess& process, std::chrono::milliseconds bound = kKilledChildWait);

// (first port, last port, protocol) per port, both ends equal to the port.
[[nodiscard]] std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint16_t>> process_port_ranges(
    const GameProcess& process);

namespace detail {
// The kernel's flag of a task that has begun to exit (PF_EXITING), in the flags of a /proc
// stat text.
inline constexpr std::uint64_t exiting_task_flag = 0x4;
// The fields of a /proc stat text after the last ')' (the command name in parentheses may
// hold anything), split at white space: the state (field 3 of the text) first.
[[nodiscard]] std::vector<std::string_view> stat_fields_after_name(std::string_view stat_text);
// The kB of the first "VmRSS:" line of a /proc status text: every ASCII digit of the
// line, in order.
[[nodiscard]] std::optional<std::uint64_t> resident_kb_from_status(std::string_view status_text);
// The user and system CPU ticks of a /proc stat text: fields 11 and 12 (from 0) of the
// text after the last ')', since the command name in parentheses may hold anything.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> cpu_ticks_from_stat(std::string_view stat_text);
}  // namespace detail

}  // namespace vantrel::supervisor
