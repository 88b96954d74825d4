// Replaces the blocking HTTP routines' pauses with a recorder for the life of the object,
// so tests see every pause they would have slept without sleeping it.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "supervisor/minecraft_fetch/http_timing.hpp"

namespace vantrel::test {

class PauseRecorder {
 public:
  // `adjust` may shorten the waits of the timing; the pauses are recorded, never slept.
  explicit PauseRecorder(void (*adjust)(supervisor::HttpTiming&) = nullptr);
  PauseRecorder(const PauseRecorder&) = delete;
  PauseRecorder& operator=(const PauseRecorder&) = delete;
  ~PauseRecorder();

  [[nodiscard]] std::vector<std::chrono::milliseconds> pauses() const;

 private:
  supervisor::HttpTiming saved_;
  mutable std::mutex lock_;  // guards pauses_
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace vantrel::test
