// A value the whole process shares (timings, service hosts) that tests replace: read and
// replaced whole under its own lock.
#pragma once

#include <mutex>
#include <utility>

namespace vantrel::supervisor {

template <class T>
class ProcessSetting {
 public:
  ProcessSetting() = default;
  explicit ProcessSetting(T value) : value_(std::move(value)) {}

  [[nodiscard]] T get() const {
    std::lock_guard guard(lock_);
    return value_;
  }

  void set(T value) {
    std::lock_guard guard(lock_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex lock_;  // guards value_
  T value_{};
};

}  // namespace vantrel::supervisor
