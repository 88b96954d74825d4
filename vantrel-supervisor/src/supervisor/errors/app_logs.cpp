#include "supervisor/errors/app_logs.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "core/unicode.hpp"

namespace vantrel::supervisor::errors {
namespace {

struct AppLogReaderSlot {
  std::mutex lock;  // guards the members below; held only to copy or replace the reader
  AppLogReader reader;
  // Storing or copying the reader failed while the lock was held: the slot is not to be
  // trusted for the rest of the process.
  bool broken = false;
};

AppLogReaderSlot& app_log_reader_slot() {
  // Never destroyed: requests may still run while the process ends.
  static AppLogReaderSlot* const slot = new AppLogReaderSlot();
  return *slot;
}

// Lines that carry this come from the desktop application's renderer.
constexpr std::string_view kRendererTag = " VantrelWeb: ";

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void set_app_log_reader(AppLogReader reader) {
  AppLogReaderSlot& slot = app_log_reader_slot();
  std::lock_guard guard(slot.lock);
  if (slot.broken) return;
  try {
    slot.reader = std::move(reader);
  } catch (...) {
    slot.broken = true;
  }
}

AppLogs collect_app_logs() {
  AppLogReader reader;
  {
    AppLogReaderSlot& slot = app_log_reader_slot();
    std::lock_guard guard(slot.lock);
    if (!slot.broken) {
      try {
        reader = slot.reader;
      } catch (...) {
        slot.broken = true;
      }
    }
    if (slot.broken) return {"The logs could not be read on this device.", ""};
  }
  if (!reader) return {"This device has no logs to send.", ""};

  std::string text;
  {
    std::vector<char> buffer(app_logs_read_buffer, '\0');
    const std::int64_t count = reader(buffer.data(), buffer.size());
    if (count < 0) return {"This device's logs could not be read.", ""};
    const auto used = std::min(static_cast<std::uint64_t>(count), static_cast<std::uint64_t>(buffer.size()));
    text = core::unicode::to_valid_utf8(std::string_view(buffer.data(), static_cast<std::size_t>(used)));
  }

  std::string main_text;
  std::string renderer_text;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string& target = line.find(kRendererTag) != std::string_view::npos ? renderer_text : main_text;
    target.append(line);
    target.push_back('\n');
  }
  return {app_logs_tail(main_text), app_logs_tail(renderer_text)};
}

std::string app_logs_tail(std::string_view text) {
  if (text.size() <= app_logs_tail_bytes) return std::string(text);
  std::size_t start = text.size() - app_logs_tail_bytes;
  while (start < text.size() && is_utf8_continuation(text[start])) ++start;
  if (const std::size_t line_feed = text.find('\n', start); line_feed != std::string_view::npos) start = line_feed + 1;
  std::string tail = "[earlier lines dropped]\n";
  tail.append(text.substr(start));
  return tail;
}

}  // namespace vantrel::supervisor::errors
