#include "supervisor/device_ws/admission/waiting_places.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "core/device_ws/proxy_protocol.hpp"
#include "support/child_lines.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using P = WaiterProgress;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kStallAfter{250};
// A reply owed to the server: 250 ms and twice the round trip, 400 ms until one is known,
// 2 s at most.
constexpr StallTimes kStallTimes{kStallAfter, std::chrono::milliseconds(400), std::chrono::milliseconds(2'000)};

// Places on a clock the test sets; every connection starts at its time 0.
struct Clocked {
  explicit Clocked(std::size_t limit, std::size_t per_source = 0)
      : places(std::make_shared<WaitingPlaces>(limit, per_source, kStallTimes, [this] { return now; })) {}

  void at(int ms) { now = start + std::chrono::milliseconds(ms); }

  const Clock::time_point start = Clock::now();
  Clock::time_point now = start;
  std::shared_ptr<WaitingPlaces> places;
};

// Which holder a newcomer takes the place of: one that stalls before one that moves,
// however far it got (moving means having sent something and, unless the server is at
// work for it, having owed the server its next bytes for less than 250 ms since its last
// step, or its reply to the server's last answer for less than 250 ms and twice its
// slowest reply so far, 400 ms before it has replied, 2 s at most); the one that has done
// least among those; the oldest among equals. While every holder moves, there is no
// place; a source at its share gives up its own instead. Holders are taken in the order
// given at time 0 and then take their steps at the times given.
TEST(WaitingPlaces, ANewcomerTakesThePlaceOfTheWaiterThatStallsAndHasDoneLeast) {
  enum class By { peer, server_answer, peer_reply };
  struct Step {
    P progress;
    int at_ms;
    By by = By::peer;  // a step of its own, an answer of the server's, or bytes after one
  };
  struct Holder {
    std::string source;
    std::vector<Step> steps;
    std::optional<int> round_trip_ms = std::nullopt;  // shown in an earlier stage
  };
  const By answer = By::server_answer;
  const By reply = By::peer_reply;
  enum class Outcome { free_place, evicts, no_place };
  struct Case {
    std::string name;
    std::size_t limit;
    std::size_t per_source;
    std::vector<Holder> holders;
    std::string newcomer;
    int arrives_ms;
    Outcome outcome;
    std::size_t evicted = 0;  // which holder loses its place
  };
  const P hs = P::sent_handshake;
  const P up = P::upgraded;
  const P server = P::awaits_server;
  const std::vector<Case> cases = {
      {"a free place", 3, 0, {{"", {}}, {"", {{hs, 900}}}}, "", 1'000, Outcome::free_place},
      {"all silent: the oldest", 3, 0, {{"", {}}, {"", {}}, {"", {}}}, "", 0, Outcome::evicts, 0},
      {"upgraded and silent before moving ones that did less",
       3,
       0,
       {{"", {{hs, 0}, {up, 0}}}, {"", {{hs, 900}}}, {"", {{hs, 900}}}},
       "",
       1'000,
       Outcome::evicts,
       0},
      {"a trickled request before a browser waiting out its round trip",
       3,
       0,
       {{"", {{up, 900}}}, {"", {{hs, 0}}}, {"", {{server, 0}}}},
       "",
       1'000,
       Outcome::evicts,
       1},
      {"among those that stall, the one that did least",
       3,
       0,
       {{"", {{up, 0}}}, {"", {}}, {"", {{hs, 0}}}},
       "",
       1'000,
       Outcome::evicts,
       1},
      {"among equals that stall, the oldest",
       3,
       0,
       {{"", {{up, 500}}}, {"", {{up, 0}}}, {"", {{hs, 900}}}},
       "",
       1'000,
       Outcome::evicts,
       0},
      {"each step starts the clock again",
       3,
       0,
       {{"", {{hs, 0}, {up, 800}}}, {"", {{hs, 0}}}, {"", {{hs, 900}}}},
       "",
       1'000,
       Outcome::evicts,
       1},
      {"an answer of the server starts the clock again",
       3,
       0,
       {{"", {{hs, 0}, {hs, 800, answer}}}, {"", {{hs, 0}}}, {"", {{hs, 900}}}},
       "",
       1'000,
       Outcome::evicts,
       1},
      {"an answer is no step for one that sent nothing or awaits the server",
       3,
       0,
       {{"", {{hs, 900}}}, {"", {{P::sent_nothing, 900, answer}}}, {"", {{server, 0}, {server, 900, answer}}}},
       "",
       1'000,
       Outcome::evicts,
       1},
      {"a reply to the server is owed for 250 ms and twice the round trip, taken as 400 ms before one is known",
       3,
       0,
       {{"", {{hs, 0}, {hs, 0, answer}}}, {"", {{hs, 0}}}, {"", {{hs, 900}}}},
       "",
       1'000,
       Outcome::evicts,
       1},
      {"a reply not come within that stalls",
       3,
       0,
       {{"", {{hs, 0}, {hs, 0, answer}}}, {"", {{server, 0}}}, {"", {{hs, 900}}}},
       "",
       1'100,
       Outcome::evicts,
       0},
      {"the reply's time counts as the round trip from then on",
       3,
       0,
       {{"", {{hs, 0}, {hs, 0, answer}, {hs, 700, reply}, {up, 700}, {up, 700, answer}}},
        {"", {{server, 0}}},
        {"", {{hs, 2'100}}}},
       "",
       2'300,
       Outcome::no_place},
      {"past twice that round trip the next reply stalls",
       3,
       0,
       {{"", {{hs, 0}, {hs, 0, answer}, {hs, 700, reply}, {up, 700}, {up, 700, answer}}},
        {"", {{server, 0}}},
        {"", {{hs, 2'300}}}},
       "",
       2'400,
       Outcome::evicts,
       0},
      {"one quick to reply owes its next reply for little more than the step's time",
       3,
       0,
       {{"", {{hs, 0}, {hs, 0, answer}, {hs, 10, reply}, {up, 10}, {up, 10, answer}}},
        {"", {{server, 0}}},
        {"", {{hs, 250}}}},
       "",
       300,
       Outcome::evicts,
       0},
      {"the slowest reply is the round trip",
       3,
       0,
       {{"",
         {{hs, 0},
          {hs, 0, answer},
          {hs, 600, reply},
          {hs, 600, answer},
          {hs, 610, reply},
          {up, 610},
          {up, 610, answer}}},
        {"", {{server, 0}}},
        {"", {{hs, 1'600}}}},
       "",
       1'800,
       Outcome::no_place},
      {"however slow its replies, it stalls after the longest time",
       3,
       0,
       {{"", {{hs, 0}, {hs, 0, answer}, {hs, 1'500, reply}, {up, 1'500}, {up, 1'500, answer}}},
        {"", {{server, 0}}},
        {"", {{hs, 3'400}}}},
       "",
       3'600,
       Outcome::evicts,
       0},
      {"the round trip shown in an earlier stage goes with the connection",
       3,
       0,
       {{"", {{up, 0}, {up, 0, answer}}, 700}, {"", {{server, 0}}}, {"", {{hs, 1'500}}}},
       "",
       1'600,
       Outcome::no_place},
      {"bytes owed to no answer start no clock and show no round trip",
       3,
       0,
       {{"", {{hs, 0}, {hs, 200, reply}}}, {"", {{server, 0}}}, {"", {{hs, 200}}}},
       "",
       300,
       Outcome::evicts,
       0},
      {"every holder moves: no place",
       3,
       0,
       {{"", {{hs, 900}}}, {"", {{up, 900}}}, {"", {{server, 0}}}},
       "",
       1'000,
       Outcome::no_place},
      {"a token being checked never stalls",
       2,
       0,
       {{"", {{server, 0}}}, {"", {{server, 0}}}},
       "",
       600'000,
       Outcome::no_place},
      {"a source at its share gives up its own least done, though it moves",
       8,
       2,
       {{"198.51.100.7", {{up, 900}}}, {"198.51.100.7", {{hs, 950}}}, {"", {}}},
       "198.51.100.7",
       1'000,
       Outcome::evicts,
       1},
      {"a source at its share gives up its own that stalls first",
       8,
       2,
       {{"198.51.100.7", {{up, 0}}}, {"198.51.100.7", {{hs, 950}}}, {"", {}}},
       "198.51.100.7",
       1'000,
       Outcome::evicts,
       0},
      {"a source below its share takes from anybody's that stalls",
       3,
       2,
       {{"198.51.100.7", {{hs, 900}}}, {"198.51.100.8", {}}, {"", {{hs, 900}}}},
       "198.51.100.7",
       1'000,
       Outcome::evicts,
       1},
      {"no share: sources are not counted apart",
       4,
       0,
       {{"198.51.100.7", {}}, {"198.51.100.7", {}}},
       "198.51.100.7",
       0,
       Outcome::free_place},
      {"the undeclared source is not counted apart", 4, 1, {{"", {}}, {"", {}}}, "", 0, Outcome::free_place},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clocked clock(c.limit, c.per_source);
    std::vector<std::size_t> evicted;
    std::vector<WaitingPlace> held;
    for (std::size_t i = 0; i < c.holders.size(); ++i) {
      std::optional<Clock::duration> round_trip;
      if (c.holders[i].round_trip_ms) round_trip = std::chrono::milliseconds(*c.holders[i].round_trip_ms);
      auto place = clock.places->try_take(
          c.holders[i].source, P::sent_nothing, [&evicted, i] { evicted.push_back(i); }, nullptr, round_trip);
      ASSERT_TRUE(place.has_value());
      held.push_back(std::move(*place));
    }
    for (std::size_t i = 0; i < c.holders.size(); ++i) {
      for (const Step& step : c.holders[i].steps) {
        clock.at(step.at_ms);
        switch (step.by) {
          case By::peer: held[i].advance(step.progress); break;
          case By::server_answer: held[i].answered(); break;
          case By::peer_reply: held[i].heard(); break;
        }
      }
    }
    ASSERT_TRUE(evicted.empty());
    clock.at(c.arrives_ms);
    const auto newcomer =
        clock.places->try_take(c.newcomer, P::sent_handshake, [&evicted, &c] { evicted.push_back(c.holders.size()); });
    EXPECT_EQ(newcomer.has_value(), c.outcome != Outcome::no_place);
    EXPECT_EQ(evicted, c.outcome == Outcome::evicts ? std::vector<std::size_t>{c.evicted} : std::vector<std::size_t>{});
    EXPECT_EQ(clock.places->taken(), c.holders.size() + (c.outcome == Outcome::free_place ? 1 : 0));
  }
}

// Wakes a task on `strand` waits for; `woken` turns true once it has been woken.
void watch(const boost::asio::any_io_executor& strand, const std::shared_ptr<WakeSignal>& wake, bool& woken) {
  boost::asio::co_spawn(
      strand,
      [wake, &woken]() -> boost::asio::awaitable<void> {
        co_await wake->wait();
        woken = true;
      },
      boost::asio::detached);
}

// Runs the handlers that are ready, and waits for more until `done` holds.
void run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  while (!done() && io.run_one_for(test::long_wait) > 0) {
  }
  io.poll();
}

// A newcomer that finds no place learns when one may be had: at the moment the first
// holder that moves will have stalled, or when a place is given back, which wakes it.
TEST(WaitingPlaces, ANewcomerThatFindsNoPlaceIsToldWhenOneMayBeHad) {
  Clocked clock(2);
  auto browser = clock.places->try_take("", P::sent_handshake, [] {});
  ASSERT_TRUE(browser);
  EXPECT_EQ(clock.places->next_stall(), clock.start + kStallAfter);
  clock.at(100);
  auto silent = clock.places->try_take("", P::sent_handshake, [] {});
  ASSERT_TRUE(silent);
  browser->advance(P::awaits_server);  // its token is being checked: it no longer stalls
  EXPECT_EQ(clock.places->next_stall(), clock.start + 100ms + kStallAfter);

  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  auto wake = std::make_shared<WakeSignal>(strand);
  WaitingTurn turn(wake);
  clock.at(200);
  EXPECT_FALSE(clock.places->try_take(
      "", P::sent_handshake, [] {}, &turn));
  // Once the other has stalled, its place can be had.
  clock.at(350);
  auto late = clock.places->try_take(
      "", P::sent_handshake, [] {}, &turn);
  ASSERT_TRUE(late);
  EXPECT_EQ(clock.places->next_stall(), clock.start + 350ms + kStallAfter);

  // A place given back wakes the one that found none.
  late->advance(P::awaits_server);
  EXPECT_EQ(clock.places->next_stall(), Clock::time_point::max());
  int evicted = 0;
  EXPECT_FALSE(clock.places->try_take(
      "", P::sent_handshake, [&evicted] { ++evicted; }, &turn));
  bool woken = false;
  watch(strand, wake, woken);
  io.poll();
  EXPECT_FALSE(woken);
  browser->release();
  run_until(io, [&] { return woken; });
  EXPECT_TRUE(woken);
  EXPECT_TRUE(clock.places->try_take(
      "", P::sent_handshake, [&evicted] { ++evicted; }, &turn));
  EXPECT_EQ(evicted, 0);
}

// Newcomers that found no place get one in the order they began to wait: one that comes
// later waits behind them even when it finds a place, and each one that gets a place or
// stops waiting wakes the next.
TEST(WaitingPlaces, NewcomersThatFoundNoPlaceGetOneInTheOrderTheyCame) {
  Clocked clock(2);
  auto first_holder = clock.places->try_take("", P::sent_handshake, [] {});
  auto second_holder = clock.places->try_take("", P::sent_handshake, [] {});
  ASSERT_TRUE(first_holder && second_holder);

  boost::asio::io_context io;
  auto strand = boost::asio::make_strand(io);
  std::vector<std::shared_ptr<WakeSignal>> wakes;
  for (int i = 0; i < 3; ++i) wakes.push_back(std::make_shared<WakeSignal>(strand));
  auto first = std::make_unique<WaitingTurn>(wakes[0]);
  WaitingTurn second(wakes[1]);
  WaitingTurn third(wakes[2]);
  EXPECT_FALSE(clock.places->try_take(
      "", P::sent_handshake, [] {}, first.get()));
  EXPECT_FALSE(clock.places->try_take(
      "", P::sent_handshake, [] {}, &second));
  EXPECT_FALSE(clock.places->try_take(
      "", P::sent_handshake, [] {}, &third));
  bool woken[3] = {false, false, false};
  for (int i = 0; i < 3; ++i) watch(strand, wakes[i], woken[i]);
  io.poll();

  // A place comes free: only the first in line is woken, and nobody else takes it.
  first_holder->release();
  run_until(io, [&] { return woken[0]; });
  EXPECT_TRUE(woken[0]);
  EXPECT_FALSE(woken[1] || woken[2]);
  EXPECT_FALSE(clock.places->try_take(
      "", P::sent_handshake, [] {}, &second));
  EXPECT_FALSE(clock.places->try_take("", P::sent_handshake, [] {}));
  // The first stops waiting instead: the second's turn has come, and it takes the place.
  first.reset();
  run_until(io, [&] { return woken[1]; });
  EXPECT_TRUE(woken[1]);
  EXPECT_FALSE(woken[2]);
  auto taken = clock.places->try_take(
      "", P::sent_handshake, [] {}, &second);
  ASSERT_TRUE(taken);
  // Its place taken, the next in line is woken to look for one too; there is none, but
  // once a holder has stalled there is.
  run_until(io, [&] { return woken[2]; });
  EXPECT_TRUE(woken[2]);
  EXPECT_FALSE(clock.places->try_take(
      "", P::sent_handshake, [] {}, &third));
  clock.at(600);
  EXPECT_TRUE(clock.places->try_take(
      "", P::sent_handshake, [] {}, &third));
}

// A place taken away is not given back twice, and one moved on still goes when released.
TEST(WaitingPlaces, APlaceTakenAwayOrMovedOnIsCountedOnce) {
  Clocked clock(2);
  int evictions = 0;
  auto oldest = clock.places->try_take("", P::sent_nothing, [&] { ++evictions; });
  auto signing_in = clock.places->try_take("", P::sent_nothing, [&] { ++evictions; });
  ASSERT_TRUE(oldest && signing_in);
  signing_in->advance(P::awaits_server);
  auto newcomer = clock.places->try_take("", P::sent_nothing, [&] { ++evictions; });
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(evictions, 1);
  oldest->advance(P::awaits_server);  // gone already: nothing changes
  oldest->release();
  EXPECT_EQ(clock.places->taken(), 2u);
  signing_in->release();
  EXPECT_EQ(clock.places->taken(), 1u);
  // The newcomer is now the only place; another takes the free one.
  auto next = clock.places->try_take("", P::sent_nothing, [&] { ++evictions; });
  ASSERT_TRUE(next);
  EXPECT_EQ(evictions, 1);
  EXPECT_EQ(clock.places->taken(), 2u);
}

// The end of a flood is told once every place has come free after at least the mark was
// held at once, with the most that were, and again only after another such run; places
// that came free while others were still held, or a few connections at a time, tell nothing.
TEST(WaitingPlaces, EveryPlaceComingFreeAfterAFloodIsToldOnce) {
  Clocked clock(8);
  std::vector<std::size_t> told;
  clock.places->on_emptied_after(3, [&](std::size_t most_held) { told.push_back(most_held); });
  const auto take = [&](std::size_t count) {
    std::vector<WaitingPlace> held;
    for (std::size_t i = 0; i < count; ++i) held.push_back(*clock.places->try_take("", P::sent_handshake, [] {}));
    return held;
  };
  {
    auto few = take(2);
    few.pop_back();
    few.push_back(*clock.places->try_take("", P::sent_handshake, [] {}));
  }
  EXPECT_TRUE(told.empty());
  {
    auto flood = take(5);
    flood.resize(1);
    EXPECT_TRUE(told.empty());
    auto more = take(1);
  }
  EXPECT_EQ(told, std::vector<std::size_t>{5});
  { auto few = take(2); }
  EXPECT_EQ(told, std::vector<std::size_t>{5});
  { auto flood = take(3); }
  EXPECT_EQ(told, (std::vector<std::size_t>{5, 3}));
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
