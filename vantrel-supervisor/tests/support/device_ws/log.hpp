// Reading the device WebSocket server's diagnostic lines in tests: a receiver for the
// levelled log facility, installed (at debug level) for the life of the object.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/log/levelled.hpp"

namespace vantrel::test {

struct CapturedLogLine {
  supervisor::LogLevel level = supervisor::LogLevel::off;
  std::string target;
  std::string text;
};

class DeviceWsLogCapture {
 public:
  DeviceWsLogCapture();
  DeviceWsLogCapture(const DeviceWsLogCapture&) = delete;
  DeviceWsLogCapture& operator=(const DeviceWsLogCapture&) = delete;
  ~DeviceWsLogCapture();

  [[nodiscard]] std::vector<CapturedLogLine> lines() const;
  // Texts of the lines that contain `part`.
  [[nodiscard]] std::vector<std::string> matching(std::string_view part) const;
  [[nodiscard]] std::size_t count(std::string_view part) const;
  // Waits until `count` lines contain `part`; false when `limit` passed first.
  bool wait_for(std::string_view part, std::chrono::milliseconds limit, std::size_t count = 1) const;
  void clear();

 private:
  void add(supervisor::LogLevel level, std::string_view target, std::string_view text);

  mutable std::mutex lock_;  // guards `lines_`
  mutable std::condition_variable changed_;
  std::vector<CapturedLogLine> lines_;
};

}  // namespace vantrel::test
