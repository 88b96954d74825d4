// The open sessions of a server. A session holds memory that the allocator keeps for itself
// once it is freed (its connection's buffers, its console lines, its share of a history):
// once many were open at once and half of them have ended, that memory is given back, so
// that a storm of sessions leaves nothing behind while other browsers stay connected.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace vantrel::supervisor::device_ws {

// More sessions open at once than one person's browsers ever hold.
inline constexpr std::size_t session_storm_mark = 32;

class SessionCount : public std::enable_shared_from_this<SessionCount> {
 public:
  // `give_back` runs (on the thread that ends a session, outside every lock) once at least
  // `mark` sessions were open at once and the count has come down to half the most since it
  // last ran; it is given that most.
  SessionCount(std::size_t mark, std::function<void(std::size_t)> give_back)
      : mark_(mark), give_back_(std::move(give_back)) {}

  // One session's place; given back when dropped.
  class Place {
   public:
    explicit Place(std::shared_ptr<SessionCount> count) : count_(std::move(count)) {}
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) = delete;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() {
      if (count_) count_->close();
    }

   private:
    std::shared_ptr<SessionCount> count_;
  };

  [[nodiscard]] Place open();
  [[nodiscard]] std::size_t open_now() const;

 private:
  void close();

  const std::size_t mark_;
  const std::function<void(std::size_t)> give_back_;
  mutable std::mutex lock_;  // guards `open_` and `most_`
  std::size_t open_ = 0;
  std::size_t most_ = 0;  // since the memory was last given back
};

}  // namespace vantrel::supervisor::device_ws
