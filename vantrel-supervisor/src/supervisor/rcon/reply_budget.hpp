// Memory that the replies of several remote console exchanges share. Each reply takes
// its bytes from the budget before its buffer grows and gives them back when its holder
// lets go, which may be well after the exchange (once the reply has been passed on), so
// that many large replies at once cannot together grow past the budget. A reply that
// finds the budget taken waits for its share, behind those that asked before it, until
// its command's time is up; meanwhile it reads nothing, so its server waits to send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace vantrel::supervisor {

// The longest reply a client takes; a longer one fails its command as "not answering".
inline constexpr std::size_t rcon_max_reply_bytes = 16 * 1024 * 1024;
// A reply's first share covers any reply of this size or less: nearly every reply.
inline constexpr std::size_t rcon_first_share_bytes = 64 * 1024;

using RconBudgetClock = std::chrono::steady_clock;

class RconReplyBudget {
 public:
  explicit RconReplyBudget(std::size_t bytes) : free_(bytes) {}
  RconReplyBudget(const RconReplyBudget&) = delete;
  RconReplyBudget& operator=(const RconReplyBudget&) = delete;

  // Takes `bytes` once every asker before it has been served and that many are free;
  // false, taking nothing, when `deadline` comes first.
  [[nodiscard]] bool take(std::size_t bytes, RconBudgetClock::time_point deadline);
  void give_back(std::size_t bytes);
  [[nodiscard]] std::size_t free_bytes() const;
  // Askers waiting now.
  [[nodiscard]] std::size_t waiting() const;

 private:
  mutable std::mutex lock_;  // guards free_, next_ticket_ and queue_
  std::condition_variable changed_;
  std::size_t free_;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;  // tickets of the askers waiting, first come first
};

// One reply's part of a budget. Without a budget it allows any size.
//
// A share grows in two steps only: its first share, then at once all that a reply of
// the largest size needs. A reply that waits for its second step therefore holds at
// most its first share, and one that has its second step never waits again, so the
// waiters cannot hold between them what the first of them waits for, as long as the
// budget covers one largest reply and a first share for every exchange at once.
class RconReplyShare {
 public:
  RconReplyShare() = default;
  explicit RconReplyShare(std::shared_ptr<RconReplyBudget> budget) : budget_(std::move(budget)) {}
  RconReplyShare(RconReplyShare&& other) noexcept;
  RconReplyShare& operator=(RconReplyShare&& other) noexcept;
  RconReplyShare(const RconReplyShare&) = delete;
  RconReplyShare& operator=(const RconReplyShare&) = delete;
  ~RconReplyShare() { release(); }

  // Makes the share cover `bytes` (at most rcon_max_reply_bytes), waiting for the budget
  // until `deadline`; false when it could not, and what was held stays held.
  [[nodiscard]] bool hold(std::size_t bytes, RconBudgetClock::time_point deadline);
  // The bytes the share holds.
  [[nodiscard]] std::size_t held() const { return held_; }
  void release();

 private:
  std::shared_ptr<RconReplyBudget> budget_;
  std::size_t held_ = 0;
};

}  // namespace vantrel::supervisor
