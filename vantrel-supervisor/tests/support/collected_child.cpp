#include "support/collected_child.hpp"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <utility>

#include "supervisor/children/pipe_reader.hpp"

namespace vantrel::test {

CollectedChild::CollectedChild(supervisor::ChildCommand command, std::string name, Stream collected)
    : name_(std::move(name)) {
  command.stdin_mode = supervisor::Stdio::null;
  command.stdout_mode = collected == Stream::output ? supervisor::Stdio::pipe : supervisor::Stdio::null;
  command.stderr_mode = collected == Stream::error ? supervisor::Stdio::pipe : supervisor::Stdio::null;
  auto child = supervisor::spawn_child(std::move(command));
  if (!child) throw std::runtime_error(name_ + " could not start: " + supervisor::os_error_text(child.error()));
  process_ = child->handle;
  auto pipe = std::move(collected == Stream::output ? child->stdout_pipe : child->stderr_pipe);
  reader_ = std::thread([this, pipe = std::move(pipe)]() mutable {
    supervisor::PipeReader reader(std::move(pipe));
    supervisor::LineBytes line;
    while (true) {
      auto read = reader.read_line(line, 1 << 20);
      if (!read || *read == 0) break;
      std::string_view text = line.bytes();
      if (text.ends_with('\n')) text.remove_suffix(1);
      std::lock_guard guard(lock_);
      lines_.emplace_back(text);
      changed_.notify_all();
    }
    std::lock_guard guard(lock_);
    ended_ = true;
    changed_.notify_all();
  });
}

CollectedChild::~CollectedChild() { stop(); }

pid_t CollectedChild::pid() const { return process_->pid(); }

bool CollectedChild::ended() const {
  std::lock_guard guard(lock_);
  return ended_;
}

void CollectedChild::signal(int number) const {
  process_->with_live_pid([number](pid_t pid) { return ::kill(pid, number); });
}

void CollectedChild::stop() {
  if (!process_) return;
  process_->with_live_pid([](pid_t pid) { return ::kill(pid, SIGTERM); });
  // A server that does not end on SIGTERM is killed: the test that ran it must end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    const auto status = process_->try_wait();
    if (!status || status->has_value()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  process_->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
  (void)process_->wait();
  if (reader_.joinable()) reader_.join();
  process_.reset();
}

bool CollectedChild::wait_for(std::string_view part, std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  bool found = false;
  changed_.wait_for(guard, timeout, [&] {
    for (const auto& line : lines_) found = found || line.find(part) != std::string::npos;
    return found || ended_;
  });
  return found;
}

std::optional<std::string> CollectedChild::await_line(std::string_view prefix, std::size_t count,
                                                      std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  std::optional<std::string> found;
  const bool seen = changed_.wait_for(guard, timeout, [&] {
    std::size_t matches = 0;
    for (const auto& line : lines_) {
      if (!line.starts_with(prefix)) continue;
      if (++matches == count) {
        found = line;
        return true;
      }
    }
    return ended_;
  });
  if (!seen) return std::nullopt;
  return found;
}

std::size_t CollectedChild::count(std::string_view part) const {
  std::lock_guard guard(lock_);
  std::size_t matches = 0;
  for (const auto& line : lines_) matches += line.find(part) != std::string::npos ? 1 : 0;
  return matches;
}

std::size_t CollectedChild::count_starting(std::string_view prefix) const {
  std::lock_guard guard(lock_);
  std::size_t matches = 0;
  for (const auto& line : lines_) matches += line.starts_with(prefix) ? 1 : 0;
  return matches;
}

std::string CollectedChild::log() const {
  std::lock_guard guard(lock_);
  std::string text;
  for (const auto& line : lines_) text += line + "\n";
  return text;
}

}  // namespace vantrel::test
