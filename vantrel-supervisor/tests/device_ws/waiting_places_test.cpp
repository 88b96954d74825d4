#include "supervisor/device_ws/waiting_places.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/device_ws/proxy_protocol.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using P = WaiterProgress;

// When every place a newcomer may have is held, the one that goes is the place of the
// waiter that has done least, the oldest among equals; a source at its share gives up one
// of its own, and one below it takes from everybody. Holders are taken in the order given
// and then moved on through their steps (a step back changes nothing).
TEST(WaitingPlaces, ANewcomerTakesThePlaceOfTheWaiterThatHasDoneLeast) {
  struct Holder {
    std::string source;
    std::vector<P> steps;
  };
  struct Case {
    std::string name;
    std::size_t limit;
    std::size_t per_source;
    std::vector<Holder> holders;
    std::string newcomer;
    std::optional<std::size_t> evicted;  // which holder loses its place
  };
  const std::vector<Case> cases = {
      {"room left", 3, 0, {{"", {}}, {"", {}}}, "", std::nullopt},
      {"all silent: the oldest", 3, 0, {{"", {}}, {"", {}}, {"", {}}}, "", 0},
      {"silent before older ones that did more",
       4,
       0,
       {{"", {P::sent_handshake}}, {"", {P::sent_handshake, P::sent_token}}, {"", {}}, {"", {}}},
       "",
       2},
      {"an upgrade before a token",
       3,
       0,
       {{"", {P::sent_token}}, {"", {P::sent_handshake}}, {"", {P::sent_token}}},
       "",
       1},
      {"all with tokens: the oldest", 2, 0, {{"", {P::sent_token}}, {"", {P::sent_token}}}, "", 0},
      {"no step back", 2, 0, {{"", {P::sent_token, P::sent_handshake}}, {"", {P::sent_handshake}}}, "", 1},
      {"a source at its share gives up its own least done",
       8,
       2,
       {{"", {}}, {"198.51.100.7", {P::sent_token}}, {"198.51.100.7", {P::sent_handshake}}},
       "198.51.100.7",
       2},
      {"a source below its share takes from everybody",
       3,
       2,
       {{"198.51.100.7", {P::sent_handshake}}, {"198.51.100.8", {}}, {"", {P::sent_handshake}}},
       "198.51.100.7",
       1},
      {"no share: sources are not counted apart",
       4,
       0,
       {{"198.51.100.7", {}}, {"198.51.100.7", {}}},
       "198.51.100.7",
       std::nullopt},
      {"the undeclared source is not counted apart", 4, 1, {{"", {}}, {"", {}}}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto places = std::make_shared<WaitingPlaces>(c.limit, c.per_source);
    std::vector<std::size_t> evicted;
    std::vector<WaitingPlace> held;
    for (std::size_t i = 0; i < c.holders.size(); ++i) {
      held.push_back(places->take(c.holders[i].source, P::sent_nothing, [&evicted, i] { evicted.push_back(i); }));
    }
    for (std::size_t i = 0; i < c.holders.size(); ++i) {
      for (const P step : c.holders[i].steps) held[i].advance(step);
    }
    ASSERT_TRUE(evicted.empty());
    const WaitingPlace newcomer =
        places->take(c.newcomer, P::sent_nothing, [&evicted, &c] { evicted.push_back(c.holders.size()); });
    EXPECT_EQ(evicted, c.evicted ? std::vector<std::size_t>{*c.evicted} : std::vector<std::size_t>{});
    EXPECT_EQ(places->taken(), c.holders.size() + 1 - evicted.size());
  }
}

// A place taken away is not given back twice, and one moved on still goes when released.
TEST(WaitingPlaces, APlaceTakenAwayOrMovedOnIsCountedOnce) {
  auto places = std::make_shared<WaitingPlaces>(2, 0);
  int evictions = 0;
  WaitingPlace oldest = places->take("", P::sent_nothing, [&] { ++evictions; });
  WaitingPlace signing_in = places->take("", P::sent_nothing, [&] { ++evictions; });
  signing_in.advance(P::sent_token);
  WaitingPlace newcomer = places->take("", P::sent_nothing, [&] { ++evictions; });
  EXPECT_EQ(evictions, 1);
  oldest.advance(P::sent_token);  // gone already: nothing changes
  oldest.release();
  EXPECT_EQ(places->taken(), 2u);
  signing_in.release();
  EXPECT_EQ(places->taken(), 1u);
  // The newcomer is now the only place; another takes the free one.
  WaitingPlace next = places->take("", P::sent_nothing, [&] { ++evictions; });
  EXPECT_EQ(evictions, 1);
  EXPECT_EQ(places->taken(), 2u);
}

// Without a PROXY line a connection's own address is its source, written as a PROXY line
// names the same client; every loopback address is the one source not counted apart.
TEST(WaitingPlaces, APeersOwnAddressIsItsSourceAndLoopbackIsNotCountedApart) {
  struct Case {
    std::string address;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", ""},
      {"127.3.4.5", ""},
      {"::1", ""},
      {"::ffff:127.0.0.1", ""},
      {"198.51.100.20", "198.51.100.20"},
      {"::ffff:198.51.100.20", "198.51.100.20"},
      {"2001:db8::1", "2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(address_source(boost::asio::ip::make_address(c.address)), c.source);
  }
  EXPECT_EQ(address_source(boost::asio::ip::make_address("198.51.100.20")),
            core::device_ws::proxy_header_source("PROXY TCP4 198.51.100.20 10.0.0.1 50000 8443"));
  EXPECT_EQ(address_source(boost::asio::ip::make_address("2001:0db8:0:0::1")),
            core::device_ws::proxy_header_source("PROXY TCP6 2001:0db8:0:0::1 2001:db8::2 50000 8443"));
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
