// The running child as the other threads of the process engine see it: the monitor
// attaches it, console delivery writes commands through it and reads its players, the
// supervisor sends the stop plan's commands through it.
//
// Lock order: a ProcessSlot's lock, then a PlayerList's lock; never the other way round.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/job/process.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {

// The players seen on the console in one run; a new list for every run.
struct PlayerList {
  std::mutex lock;  // guards names, max_players and damaged
  // In order of arrival; under the markers rule every entry is an empty text.
  std::vector<std::string> names;
  // The player limit last announced on the console.
  std::optional<std::uint32_t> max_players;
  // Set when a holder failed (an exception unwound) while holding `lock`; readers then
  // skip the list, as its contents may be half-updated.
  bool damaged = false;
};

struct AttachedProcess {
  std::optional<std::uint32_t> pid;
  std::shared_ptr<PlayerList> players;
  std::shared_ptr<ProcessControl> control;
  // The child's standard input; invalid when it has none. Written only under the slot's
  // lock, so two commands never interleave their bytes.
  unique_fd stdin_writer;
};

// Shared by reference counting; empty when made and again after every run.
struct ProcessSlot {
  std::mutex lock;  // guards attached, including every write to its standard input
  std::optional<AttachedProcess> attached;
};

}  // namespace vantrel::supervisor
