// Starting owned children. Every program started on behalf of a game runs marked with
// its tree's ownership name, leads a process group of its own, and is killed by the
// kernel when the thread that started it ends.
//
// The parent-death signal follows the spawning *thread*, not the process: a child
// started from a thread that then exits is killed at once. Start owned children only
// from the long-lived thread that owns their job (the job thread of a server, the
// starter thread of a companion program, the loop thread of the host), never from a
// short-lived helper thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/children/command.hpp"
#include "supervisor/job/process.hpp"
#include "supervisor/job/tree.hpp"

namespace vantrel::supervisor {

// What a start consumes.
struct ProcessSpec {
  std::string program;  // a path, or a bare name looked up in the search path
  std::vector<std::string> args;
  std::vector<std::string> env_remove;  // removed from the inherited environment
  std::filesystem::path working_dir;
  std::vector<ProcessPort> ports;          // handed back by process_port_ranges only
  std::map<std::string, std::string> env;  // set after the removals
  std::shared_ptr<GameJob> job;            // null: the start makes a new job for the child
};

// Prepares `command` so that the child belongs to the tree named `ownership_name`: the
// marker in its environment, a process group of its own, and a pre-exec hook that arms
// the parent-death signal (SIGKILL) and fails the start with ESRCH when the parent has
// already died. Call it last among the environment changes: the marker must win.
void mark_game_owner(std::string_view ownership_name, ChildCommand& command);

// Starts the program that `spec` names with three pipes, as an owned child of its job (or
// of a new one). Error: the text of start_failure_text.
[[nodiscard]] std::expected<GameProcess, std::string> spawn_game_process(ProcessSpec spec);

// Why a program could not be started: "could not start {program}: {the system's error
// text}"; when the child could not enter its working folder, the folder is named, as
// "could not start {program}: its working folder {folder} cannot be entered: {error text}",
// since the program itself may be all there.
[[nodiscard]] std::string start_failure_text(std::string_view program, const ChildStartFailure& failure,
                                             const std::optional<std::filesystem::path>& working_dir);
// The same without its "could not start {program}: " beginning.
[[nodiscard]] std::string start_failure_reason(const ChildStartFailure& failure,
                                               const std::optional<std::filesystem::path>& working_dir);

}  // namespace vantrel::supervisor
