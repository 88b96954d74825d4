// Memory that the replies of several remote console exchanges share. Each reply takes
// its bytes from the budget as its buffer grows and gives them back when its holder lets
// go, which may be well after the exchange (once the reply has been passed on), so that
// many large replies at once cannot together grow past the budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace vantrel::supervisor {

class RconReplyBudget {
 public:
  explicit RconReplyBudget(std::size_t bytes) : free_(bytes) {}
  RconReplyBudget(const RconReplyBudget&) = delete;
  RconReplyBudget& operator=(const RconReplyBudget&) = delete;

  // Takes `bytes`; false, taking nothing, when fewer are free.
  [[nodiscard]] bool take(std::size_t bytes);
  void give_back(std::size_t bytes);
  [[nodiscard]] std::size_t free_bytes() const { return free_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> free_;
};

// One reply's part of a budget. Without a budget it allows any size.
class RconReplyShare {
 public:
  RconReplyShare() = default;
  explicit RconReplyShare(std::shared_ptr<RconReplyBudget> budget) : budget_(std::move(budget)) {}
  RconReplyShare(RconReplyShare&& other) noexcept;
  RconReplyShare& operator=(RconReplyShare&& other) noexcept;
  RconReplyShare(const RconReplyShare&) = delete;
  RconReplyShare& operator=(const RconReplyShare&) = delete;
  ~RconReplyShare() { release(); }

  // Makes the share `bytes` in all (a share only grows); false when the budget cannot
  // give that much, and what was held stays held.
  [[nodiscard]] bool hold(std::size_t bytes);
  // The largest size, at most `limit`, that the share could grow to now.
  [[nodiscard]] std::size_t reachable(std::size_t limit) const;
  void release();

 private:
  std::shared_ptr<RconReplyBudget> budget_;
  std::size_t held_ = 0;
};

}  // namespace vantrel::supervisor
