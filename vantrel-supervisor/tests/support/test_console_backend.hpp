// A console backend for device WebSocket server tests: numbered histories the test fills,
// the commands it was sent, and the answer it gives them.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "supervisor/device_ws/console/backend.hpp"
#include "supervisor/process_engine/console/history.hpp"

namespace vantrel::test {

class TestConsoleBackend final : public supervisor::device_ws::ConsoleBackend {
 public:
  void open(const std::string& server_id) {
    std::lock_guard guard(lock_);
    live_.insert(server_id);
    supervisor::clear_console_history(histories_[server_id]);
  }
  void append(const std::string& server_id, std::string line) {
    std::lock_guard guard(lock_);
    supervisor::append_console_line(histories_[server_id], std::move(line));
  }
  // Appends the lines at once: no reader sees some of them without the others.
  void append_all(const std::string& server_id, std::vector<std::string> lines) {
    std::lock_guard guard(lock_);
    for (auto& line : lines) supervisor::append_console_line(histories_[server_id], std::move(line));
  }
  void set_answer(std::function<std::expected<std::string, std::string>(const std::string&)> answer) {
    std::lock_guard guard(lock_);
    answer_ = std::move(answer);
  }
  void set_syncs(bool syncs) {
    std::lock_guard guard(lock_);
    syncs_ = syncs;
  }
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> commands() const {
    std::lock_guard guard(lock_);
    return commands_;
  }
  // How many lines readers have been handed so far, every console together.
  [[nodiscard]] std::size_t lines_read() const {
    std::lock_guard guard(lock_);
    return lines_read_;
  }
  [[nodiscard]] std::vector<std::string> lines(const std::string& server_id) const {
    std::lock_guard guard(lock_);
    const auto found = histories_.find(server_id);
    return found == histories_.end() ? std::vector<std::string>{} : supervisor::console_history_lines(found->second);
  }

  std::vector<std::string> list_consoles() override {
    std::lock_guard guard(lock_);
    return {live_.begin(), live_.end()};
  }
  supervisor::device_ws::ConsoleBatch read_console(std::string_view server_id, std::uint64_t cursor,
                                                   std::size_t max_lines) override {
    std::lock_guard guard(lock_);
    const auto found = histories_.find(std::string(server_id));
    if (found == histories_.end()) return supervisor::device_ws::no_console_lines(cursor);
    supervisor::device_ws::ConsoleBatch batch = supervisor::read_console_history(found->second, cursor, max_lines);
    lines_read_ += batch.lines.size();
    return batch;
  }
  std::expected<std::string, std::string> send_console_command(std::string_view server_id,
                                                               std::string_view command) override {
    std::function<std::expected<std::string, std::string>(const std::string&)> answer;
    {
      std::lock_guard guard(lock_);
      commands_.emplace_back(server_id, command);
      answer = answer_;
    }
    if (answer) return answer(std::string(command));
    return std::string(command);
  }
  void push_console_line(std::string_view server_id, std::string_view line) override {
    append(std::string(server_id), std::string(line));
  }
  bool syncs_access_lists(std::string_view) override {
    std::lock_guard guard(lock_);
    return syncs_;
  }

 private:
  mutable std::mutex lock_;  // guards every member below
  std::set<std::string> live_;
  std::map<std::string, supervisor::ConsoleHistory> histories_;
  std::vector<std::pair<std::string, std::string>> commands_;
  std::function<std::expected<std::string, std::string>(const std::string&)> answer_;
  bool syncs_ = false;
  std::size_t lines_read_ = 0;
};

}  // namespace vantrel::test
