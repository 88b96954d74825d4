#include "support/device_ws/log.hpp"

namespace vantrel::test {

DeviceWsLogCapture::DeviceWsLogCapture() {
  supervisor::set_log_receiver(
      [this](supervisor::LogLevel level, std::string_view target, std::string_view text) { add(level, target, text); });
  supervisor::set_max_log_level(supervisor::LogLevel::debug);
}

DeviceWsLogCapture::~DeviceWsLogCapture() {
  supervisor::set_max_log_level(supervisor::LogLevel::off);
  supervisor::set_log_receiver({});
}

void DeviceWsLogCapture::add(supervisor::LogLevel level, std::string_view target, std::string_view text) {
  {
    std::lock_guard guard(lock_);
    lines_.push_back({level, std::string(target), std::string(text)});
  }
  changed_.notify_all();
}

std::vector<CapturedLogLine> DeviceWsLogCapture::lines() const {
  std::lock_guard guard(lock_);
  return lines_;
}

std::vector<std::string> DeviceWsLogCapture::matching(std::string_view part) const {
  std::vector<std::string> found;
  std::lock_guard guard(lock_);
  for (const auto& line : lines_) {
    if (line.text.find(part) != std::string::npos) found.push_back(line.text);
  }
  return found;
}

std::size_t DeviceWsLogCapture::count(std::string_view part) const { return matching(part).size(); }

bool DeviceWsLogCapture::wait_for(std::string_view part, std::chrono::milliseconds limit, std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock guard(lock_);
  return changed_.wait_until(guard, deadline, [&] {
    std::size_t seen = 0;
    for (const auto& line : lines_) {
      if (line.text.find(part) != std::string::npos) ++seen;
    }
    return seen >= count;
  });
}

void DeviceWsLogCapture::clear() {
  std::lock_guard guard(lock_);
  lines_.clear();
}

}  // namespace vantrel::test
