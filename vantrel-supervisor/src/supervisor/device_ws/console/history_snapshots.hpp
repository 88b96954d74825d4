// The history of each console that peers are shown when they subscribe, read from the
// console once and shared: every peer that subscribes to a console within a moment holds
// the same copy, as far as it is still owed lines of it, instead of one copy of its own. A
// storm of sessions opening busy consoles costs the host a few copies a console, and what
// they held goes with the last of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "supervisor/device_ws/console/backend.hpp"

namespace vantrel::supervisor::device_ws {

// The lines a console kept at one moment, numbered `first` to `next` - 1.
struct ConsoleSnapshot {
  std::uint64_t first = 0;  // the number of `lines.front()`
  std::uint64_t next = 0;   // the number the console's next line got
  std::vector<std::string> lines;
};

// A copy is shared while it is this young and the console has printed at most this many
// lines past it (all of them still in the console, which keeps 2,000), and no restart came
// between: a peer given it is then sent the lines printed since as it is sent every later
// line.
inline constexpr std::chrono::milliseconds console_snapshot_reuse{1'000};
inline constexpr std::uint64_t console_snapshot_reuse_lines = 500;

class ConsoleSnapshots {
 public:
  using Clock = std::chrono::steady_clock;

  // The history of `server_id` as `backend` keeps it now, or the copy taken a moment ago.
  [[nodiscard]] std::shared_ptr<const ConsoleSnapshot> take(ConsoleBackend& backend, const std::string& server_id,
                                                            Clock::time_point now);

 private:
  struct Kept {
    std::weak_ptr<const ConsoleSnapshot> snapshot;
    Clock::time_point at;
  };
  std::mutex lock_;  // guards `kept_`
  // The latest copy of each console, while a peer holds it.
  std::map<std::string, Kept, std::less<>> kept_;
};

}  // namespace vantrel::supervisor::device_ws
