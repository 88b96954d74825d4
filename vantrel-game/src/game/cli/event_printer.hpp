// The terminal sink of the foreground runs (fetch, launch, probe, verify): it prints each
// event for a person, or as the worker's JSON line with --json, keeps what the drive loop
// needs to know (failed, when the server became ready) and, for probe and verify, records
// the events for the evidence file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "game/protocol/event_sink.hpp"

namespace vantrel::game::cli {

inline constexpr std::size_t kEventLogLimit = 10000;

// The recorded events of one run, at most kEventLogLimit. When full, console lines and
// statistics give way first (the oldest of them), so that the lifecycle events survive.
class EventLog {
 public:
  // Appends the event's JSON object, making room first when the log is full.
  void record(core::json::Value event);
  // The recorded objects in arrival order.
  [[nodiscard]] std::vector<core::json::Value> entries() const;
  [[nodiscard]] std::size_t size() const { return minor_.size() + major_.size(); }

 private:
  // Each entry keeps its arrival number, so the two queues merge back in order.
  std::deque<std::pair<std::uint64_t, core::json::Value>> minor_;  // "server-log" and "stats"
  std::deque<std::pair<std::uint64_t, core::json::Value>> major_;  // every other event
  std::uint64_t next_ = 0;
};

// What the sink shares with the drive loop and the evidence writer.
struct TerminalWatch {
  std::atomic<bool> failed{false};                                  // an `error` or `server-crashed` was seen
  std::atomic<bool> shutdown{false};                                // set by the shutdown signal handler
  std::atomic<int> first_signal{0};                                 // the signal that set it, 0 before one
  std::mutex started_lock;                                          // guards started_at
  std::optional<std::chrono::steady_clock::time_point> started_at;  // the last `server-started`
  std::mutex log_lock;                                              // guards log
  EventLog log;                                                     // probe and verify only
};

// Where the printer writes; tests point it at pipes.
struct TerminalOutput {
  int out_fd = 1;
  int err_fd = 2;
};

// The sink for one run. With `json` every event is its worker line on standard output;
// without it console lines print as plain text, errors as their message on standard
// error, and every other event as its JSON line. `observe` records events in the log.
[[nodiscard]] protocol::EventSink terminal_event_sink(std::shared_ptr<TerminalWatch> watch, bool json, bool observe,
                                                      TerminalOutput output = {});

}  // namespace vantrel::game::cli
