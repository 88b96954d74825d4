// Running a game server through the process monitor in a test: the monitor runs
// on a thread of its own (which, as the spawning thread, lives as long as the
// child), and every line it hands to its sink is recorded for the test to wait
// on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "supervisor/executor/executor.hpp"
#include "supervisor/process_engine/stop_run.hpp"
#include "support/child_lines.hpp"

namespace vantrel::test {

struct SunkLine {
  std::string text;
  std::string stream;

  friend bool operator==(const SunkLine&, const SunkLine&) = default;
};

// An engine that runs fixture_game_server with `args`, with default settings.
[[nodiscard]] std::shared_ptr<supervisor::ProcessEngine> fixture_engine(std::vector<std::string> args);

class MonitoredServer {
 public:
  struct Options {
    bool stop_when_ready = false;  // the ready sink raises the stop flag
    std::filesystem::path working_dir = "/";
  };

  MonitoredServer(std::shared_ptr<supervisor::ProcessEngine> engine, Options options);
  explicit MonitoredServer(std::shared_ptr<supervisor::ProcessEngine> engine)
      : MonitoredServer(std::move(engine), {}) {}
  MonitoredServer(const MonitoredServer&) = delete;
  MonitoredServer& operator=(const MonitoredServer&) = delete;
  // Kills the child's tree if the monitor still runs, then waits for it.
  ~MonitoredServer();

  // The first recorded line (from the start) that `matches`, waiting up to
  // `timeout`.
  [[nodiscard]] std::optional<SunkLine> wait_for(const std::function<bool(const SunkLine&)>& matches,
                                                 std::chrono::milliseconds timeout = long_wait);
  [[nodiscard]] std::optional<SunkLine> wait_for_text(std::string_view text,
                                                      std::chrono::milliseconds timeout = long_wait);

  // Waits for the monitor to return (killing the tree after `timeout` so that a
  // test fails instead of hanging) and gives its result.
  [[nodiscard]] std::expected<void, std::string> result(std::chrono::milliseconds timeout = long_wait);

  void request_stop() { stop_->store(true); }
  [[nodiscard]] std::vector<SunkLine> lines() const;
  [[nodiscard]] int ready_calls() const;
  // Lines recorded before the ready sink was called the first time; -1 before.
  [[nodiscard]] int lines_before_ready() const;
  [[nodiscard]] const supervisor::SharedFlag& stop_flag() const { return stop_; }

 private:
  void kill_tree();

  std::shared_ptr<supervisor::ProcessEngine> engine_;
  supervisor::SharedFlag stop_ = supervisor::make_shared_flag();
  mutable std::mutex lock_;  // guards every member below
  std::condition_variable changed_;
  std::vector<SunkLine> lines_;
  int ready_calls_ = 0;
  int lines_before_ready_ = -1;
  bool done_ = false;
  std::expected<void, std::string> result_;
  std::thread thread_;
};

// A "Stop: {text} ({seconds} s after the stop was asked for)." line taken
// apart.
struct StopProgress {
  std::string text;
  double seconds = -1;
};
[[nodiscard]] std::optional<StopProgress> stop_progress(std::string_view line);

// The stop progress texts among the recorded lines, in order, each checked to
// be on the host stream.
[[nodiscard]] std::vector<StopProgress> stop_progress_lines(const std::vector<SunkLine>& lines);

}  // namespace vantrel::test
