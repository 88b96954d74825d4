// A budget of bytes shared by threads that produce items and the one that takes them: a
// producer waits while what was handed on and not yet taken fills the budget, so that a
// producer faster than its consumer is held back by bytes, whatever the size of its items.
// It stands beside a channel bounded in items, whose bound alone lets a few hundred large
// items wait.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vantrel::supervisor {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t bytes) : budget_(bytes) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Waits until `bytes` fit beside what is held, then holds them. An item larger than the
  // whole budget passes once nothing else is held, so that it is never stuck. False (nothing
  // held) once the budget is closed.
  [[nodiscard]] bool take(std::size_t bytes);
  // Gives back bytes that `take` held: their item was taken.
  void give_back(std::size_t bytes);
  // Wakes every waiting producer; `take` answers false from now on. For a consumer that
  // stops taking before its producers have ended.
  void close();

  [[nodiscard]] std::size_t held() const;

 private:
  const std::size_t budget_;
  mutable std::mutex lock_;  // guards held_ and closed_
  std::condition_variable room_;
  std::size_t held_ = 0;
  bool closed_ = false;
};

}  // namespace vantrel::supervisor
