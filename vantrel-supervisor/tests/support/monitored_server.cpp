#include "support/monitored_server.hpp"

#include <gtest/gtest.h>

#include <charconv>

#include "supervisor/process_engine/monitor.hpp"

namespace vantrel::test {

std::shared_ptr<supervisor::ProcessEngine> fixture_engine(std::vector<std::string> args) {
  supervisor::ProcessLaunch launch;
  launch.program = test_program("fixture_game_server");
  launch.args = std::move(args);
  return supervisor::make_default_engine(std::move(launch));
}

MonitoredServer::MonitoredServer(std::shared_ptr<supervisor::ProcessEngine> engine, Options options)
    : engine_(std::move(engine)) {
  thread_ = std::thread([this, options] {
    auto sink = [this](std::string text, std::string_view stream) {
      std::lock_guard guard(lock_);
      lines_.push_back(SunkLine{std::move(text), std::string(stream)});
      changed_.notify_all();
    };
    auto ready = [this, options] {
      {
        std::lock_guard guard(lock_);
        if (ready_calls_++ == 0) lines_before_ready_ = static_cast<int>(lines_.size());
      }
      if (options.stop_when_ready) stop_->store(true);
    };
    auto outcome = supervisor::monitor_game_process(engine_, options.working_dir, stop_, sink, ready);
    std::lock_guard guard(lock_);
    result_ = std::move(outcome);
    done_ = true;
    changed_.notify_all();
  });
}

MonitoredServer::~MonitoredServer() {
  if (!thread_.joinable()) return;
  {
    std::unique_lock guard(lock_);
    if (!done_) {
      guard.unlock();
      kill_tree();
    }
  }
  thread_.join();
}

void MonitoredServer::kill_tree() {
  stop_->store(true);
  std::lock_guard guard(engine_->slot->lock);
  if (engine_->slot->attached && engine_->slot->attached->control) {
    (void)supervisor::signal_process_tree(*engine_->slot->attached->control, supervisor::SignalKind::kill);
  }
}

std::optional<SunkLine> MonitoredServer::wait_for(const std::function<bool(const SunkLine&)>& matches,
                                                  std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  std::optional<SunkLine> found;
  changed_.wait_for(guard, timeout, [&] {
    for (const auto& line : lines_) {
      if (matches(line)) {
        found = line;
        return true;
      }
    }
    return done_;
  });
  return found;
}

std::optional<SunkLine> MonitoredServer::wait_for_text(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for([text](const SunkLine& line) { return line.text == text; }, timeout);
}

std::expected<void, std::string> MonitoredServer::result(std::chrono::milliseconds timeout) {
  {
    std::unique_lock guard(lock_);
    if (!changed_.wait_for(guard, timeout, [&] { return done_; })) {
      ADD_FAILURE() << "the monitor did not return in time";
      guard.unlock();
      kill_tree();
    }
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard guard(lock_);
  return result_;
}

std::vector<SunkLine> MonitoredServer::lines() const {
  std::lock_guard guard(lock_);
  return lines_;
}

int MonitoredServer::ready_calls() const {
  std::lock_guard guard(lock_);
  return ready_calls_;
}

int MonitoredServer::lines_before_ready() const {
  std::lock_guard guard(lock_);
  return lines_before_ready_;
}

std::optional<StopProgress> stop_progress(std::string_view line) {
  constexpr std::string_view prefix = "Stop: ";
  constexpr std::string_view suffix = " s after the stop was asked for).";
  if (!line.starts_with(prefix) || !line.ends_with(suffix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  line.remove_suffix(suffix.size());
  const std::size_t open = line.rfind(" (");
  if (open == std::string_view::npos) return std::nullopt;
  StopProgress progress;
  progress.text = std::string(line.substr(0, open));
  const std::string_view number = line.substr(open + 2);
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), progress.seconds);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  // One decimal place, always.
  if (number.size() < 3 || number[number.size() - 2] != '.') return std::nullopt;
  return progress;
}

std::vector<StopProgress> stop_progress_lines(const std::vector<SunkLine>& lines) {
  std::vector<StopProgress> found;
  for (const auto& line : lines) {
    auto progress = stop_progress(line.text);
    if (!progress) continue;
    EXPECT_EQ(line.stream, "host") << line.text;
    found.push_back(std::move(*progress));
  }
  return found;
}

}  // namespace vantrel::test
