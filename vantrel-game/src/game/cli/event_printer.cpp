#include "game/cli/event_printer.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <variant>

#include "core/json/parse.hpp"
#include "supervisor/files/write_all.hpp"

namespace vantrel::game::cli {
namespace {

bool is_minor(const core::json::Value& event) {
  auto kind = event.find("event");
  if (kind == event.end() || !kind->is_string()) return false;
  const auto& text = kind->get_ref<const std::string&>();
  return text == "server-log" || text == "stats";
}

// Lines from different threads go out whole and in the order they reach this lock.
std::mutex& print_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

void EventLog::record(core::json::Value event) {
  if (size() >= kEventLogLimit) {
    if (!minor_.empty()) {
      minor_.pop_front();
    } else {
      major_.pop_front();
    }
  }
  auto& queue = is_minor(event) ? minor_ : major_;
  queue.emplace_back(next_++, std::move(event));
}

std::vector<core::json::Value> EventLog::entries() const {
  std::vector<core::json::Value> merged;
  merged.reserve(size());
  auto a = minor_.begin();
  auto b = major_.begin();
  while (a != minor_.end() || b != major_.end()) {
    if (b == major_.end() || (a != minor_.end() && a->first < b->first)) {
      merged.push_back((a++)->second);
    } else {
      merged.push_back((b++)->second);
    }
  }
  return merged;
}

protocol::EventSink terminal_event_sink(std::shared_ptr<TerminalWatch> watch, bool json, bool observe,
                                        TerminalOutput output) {
  auto print_event = [watch = std::move(watch), json, observe, output](protocol::Event event) {
    if (std::holds_alternative<protocol::event::Error>(event) ||
        std::holds_alternative<protocol::event::ServerCrashed>(event)) {
      watch->failed.store(true);
    }
    if (std::holds_alternative<protocol::event::ServerStarted>(event)) {
      std::lock_guard guard(watch->started_lock);
      watch->started_at = std::chrono::steady_clock::now();
    }
    std::string line = protocol::format_event_line(event);
    if (observe) {
      auto object = core::json::parse_value(line);
      if (object) {
        std::lock_guard guard(watch->log_lock);
        watch->log.record(std::move(*object));
      }
    }
    int fd = output.out_fd;
    std::string text;
    if (json) {
      text = std::move(line);
    } else if (auto* log = std::get_if<protocol::event::ServerLog>(&event)) {
      text = log->line + "\n";
    } else if (auto* error = std::get_if<protocol::event::Error>(&event)) {
      text = error->message + "\n";
      fd = output.err_fd;
    } else {
      text = std::move(line);
    }
    // A closed terminal or pipe must not stop the run half-way: the failure is ignored.
    std::lock_guard guard(print_lock());
    (void)supervisor::write_all(fd, text);
  };
  // Console lines by the batch: printed with as few writes as their size allows, whole
  // lines only. Recorded runs take them one event at a time, as the log needs each.
  auto print_server_logs = [print_event, json, observe, output](std::string_view server_id,
                                                                std::span<const protocol::ServerLogEntry> lines) {
    if (observe) {
      for (const auto& entry : lines) {
        print_event(
            protocol::event::ServerLog{std::string(server_id), std::string(entry.line), std::string(entry.stream)});
      }
      return;
    }
    auto write_piece = [&](std::string_view piece) {
      std::lock_guard guard(print_lock());
      (void)supervisor::write_all(output.out_fd, piece);
    };
    if (json) {
      protocol::write_server_log_lines(server_id, lines, write_piece);
      return;
    }
    std::string piece;
    for (const auto& entry : lines) {
      piece.append(entry.line);
      piece.push_back('\n');
      if (piece.size() >= 64 * 1024) {
        write_piece(piece);
        piece.clear();
      }
    }
    if (!piece.empty()) write_piece(piece);
  };
  return protocol::EventSink(std::move(print_event), std::move(print_server_logs));
}

}  // namespace vantrel::game::cli
