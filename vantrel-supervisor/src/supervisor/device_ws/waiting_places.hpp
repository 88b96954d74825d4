// Places for connections that wait on their peer (to finish a TLS handshake, to
// authenticate): a fixed number shared by all connections, and optionally a smaller
// number for any one source. When every place a newcomer may have is taken, the
// connection that has done least loses its place and is closed, the one that has waited
// longest among those that have done as little: a peer that does its part moves ahead of
// every connection that only holds a place open, and gets through within moments, however
// fast a flood of silent connections comes back for the places it loses.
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
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

namespace vantrel::supervisor::device_ws {

class WaitingPlaces;

// How far a waiting connection has got with its part: its first bytes (a PROXY line or TLS
// hello while it waits for its handshake, its upgrade request while it waits to sign in),
// then its token. A connection only moves forward.
enum class WaiterProgress : std::uint8_t { sent_nothing, sent_handshake, sent_token };

// The source a connection counts under when no PROXY header names one: its peer's address.
// Every loopback address is one source that is not counted apart (empty), since the tunnel
// and a gateway on this computer bring every browser they carry from loopback.
[[nodiscard]] std::string address_source(const boost::asio::ip::address& address);
// The source of an accepted connection by its peer's address; empty when it has none.
[[nodiscard]] std::string connection_source(const boost::asio::ip::tcp::socket& socket);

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
  // Records what the connection has done by now; nothing once the place is gone.
  void advance(WaiterProgress progress);

 private:
  std::shared_ptr<WaitingPlaces> places_;
  std::uint64_t id_ = 0;
};

class WaitingPlaces : public std::enable_shared_from_this<WaitingPlaces> {
 public:
  // `per_source_limit` 0: sources are not counted apart.
  WaitingPlaces(std::size_t limit, std::size_t per_source_limit) : limit_(limit), per_source_limit_(per_source_limit) {}

  // Takes a place for a connection from `source` (empty: none declared, which counts only
  // against the overall limit) that has got as far as `progress`. When the source already
  // holds its share, the place of its own that has done least goes; otherwise, when all
  // places are taken, the one of all that has done least; the oldest among equals. `evict`
  // runs once if this place is taken away later, on the thread that takes it, outside
  // every lock: it must only pass the news to the connection's own strand.
  [[nodiscard]] WaitingPlace take(const std::string& source, WaiterProgress progress, std::function<void()> evict);

  // Places held now.
  [[nodiscard]] std::size_t taken() const;

 private:
  friend class WaitingPlace;
  void give_back(std::uint64_t id);
  void advance(std::uint64_t id, WaiterProgress progress);
  // Forgets the place; its eviction callback, when it was held.
  std::function<void()> remove_locked(std::uint64_t id);

  // The order in which places are taken away: least done first, then oldest (ids grow).
  using Rank = std::pair<WaiterProgress, std::uint64_t>;

  struct Holder {
    std::string source;
    WaiterProgress progress = WaiterProgress::sent_nothing;
    std::function<void()> evict;
  };

  const std::size_t limit_;
  const std::size_t per_source_limit_;
  mutable std::mutex lock_;  // guards the members below
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Holder> holders_;
  std::set<Rank> order_;                             // every place held
  std::map<std::string, std::set<Rank>> by_source_;  // declared sources only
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
