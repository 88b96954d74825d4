// Places for connections that wait on their peer (to finish a TLS handshake, to
// authenticate): a fixed number shared by all connections, and optionally a smaller
// number for any one source. When every place a newcomer may have is taken, the
// connection that has waited longest loses its place and is closed: a peer that does its
// part gets through within moments, while one that only holds a place open loses it to
// the next arrival, so a flood of silent connections cannot keep a real client out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

namespace vantrel::supervisor::device_ws {

class WaitingPlaces;

// One connection's place; given back when released or dropped, exactly once (nothing when
// it was taken away meanwhile).
class WaitingPlace {
 public:
  WaitingPlace() = default;
  WaitingPlace(std::shared_ptr<WaitingPlaces> places, std::uint64_t id) : places_(std::move(places)), id_(id) {}
  WaitingPlace(WaitingPlace&& other) noexcept : places_(std::move(other.places_)), id_(other.id_) {}
  WaitingPlace& operator=(WaitingPlace&& other) noexcept {
    if (this != &other) {
      release();
      places_ = std::move(other.places_);
      id_ = other.id_;
    }
    return *this;
  }
  WaitingPlace(const WaitingPlace&) = delete;
  WaitingPlace& operator=(const WaitingPlace&) = delete;
  ~WaitingPlace() { release(); }

  void release();

 private:
  std::shared_ptr<WaitingPlaces> places_;
  std::uint64_t id_ = 0;
};

class WaitingPlaces : public std::enable_shared_from_this<WaitingPlaces> {
 public:
  // `per_source_limit` 0: sources are not counted apart.
  WaitingPlaces(std::size_t limit, std::size_t per_source_limit) : limit_(limit), per_source_limit_(per_source_limit) {}

  // Takes a place for a connection from `source` (empty: none declared, which counts only
  // against the overall limit). When the source already holds its share, its own oldest
  // place goes; otherwise, when all places are taken, the oldest of all. `evict` runs once
  // if this place is taken away later, on the thread that takes it, outside every lock: it
  // must only pass the news to the connection's own strand.
  [[nodiscard]] WaitingPlace take(const std::string& source, std::function<void()> evict);

  // Places held now.
  [[nodiscard]] std::size_t taken() const;

 private:
  friend class WaitingPlace;
  void give_back(std::uint64_t id);
  // Forgets the place; its eviction callback, when it was held.
  std::function<void()> remove_locked(std::uint64_t id);

  struct Holder {
    std::string source;
    std::function<void()> evict;
  };

  const std::size_t limit_;
  const std::size_t per_source_limit_;
  mutable std::mutex lock_;  // guards the members below
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Holder> holders_;                   // oldest first
  std::map<std::string, std::set<std::uint64_t>> by_source_;  // declared sources only
};

// How a connection learns, on its own strand, that its place was taken away: `act` does what
// that means at the stage the connection is in. Set and used on that strand only.
struct Eviction {
  explicit Eviction(boost::asio::any_io_executor strand) : strand(std::move(strand)) {}

  void evict() {
    if (evicted) return;
    evicted = true;
    if (act) act();
  }

  const boost::asio::any_io_executor strand;
  bool evicted = false;
  std::function<void()> act;
};

// The eviction callback of a place: it holds the connection only weakly, so the places may
// keep it after the connection has gone.
[[nodiscard]] inline std::function<void()> evict_on_strand(const std::shared_ptr<Eviction>& eviction) {
  return [weak = std::weak_ptr<Eviction>(eviction)] {
    if (auto alive = weak.lock()) {
      const boost::asio::any_io_executor strand = alive->strand;
      boost::asio::post(strand, [alive = std::move(alive)] { alive->evict(); });
    }
  };
}

}  // namespace vantrel::supervisor::device_ws
