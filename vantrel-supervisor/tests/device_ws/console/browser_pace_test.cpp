// Browsers judged by what they read now: readers of the test's own behind relays that set
// their pace, and change it while they read (a link that slows, stops for a while, or is
// seconds away), following one console or many, on the device's plain port and on its own
// TLS port. Every console line is stamped with when it was printed, so a reader knows how
// old each line it is shown is.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "support/delay_relay.hpp"
#include "support/device_ws/authority.hpp"
#include "support/device_ws/log.hpp"
#include "support/device_ws/service.hpp"
#include "support/device_ws/stamped_console.hpp"
#include "support/paced_relay.hpp"
#include "support/raw_ws_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_console_backend.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

using ConsoleSeen = test::StampedConsoleSeen;

// What a browser saw, console by console, from its subscribing on.
struct BrowserSeen {
  Clock::time_point subscribed;
  std::map<std::string, ConsoleSeen> consoles;
  std::string ended_by;  // what ended the reading before its time; empty when nothing did
};

// A browser of the test's own: it signs in over a plain or TLS connection to `port` (the
// port of a relay that sets its pace), follows the consoles named, reads every frame for
// `reading`, answering each ping at once as a browser does (but none for `silent` after it
// subscribed), on a thread of its own.
class PacedBrowser {
 public:
  PacedBrowser(std::uint16_t port, bool tls, std::string token, std::vector<std::string> follows,
               std::chrono::milliseconds reading, std::chrono::milliseconds silent = {})
      : thread_([=, this, token = std::move(token), follows = std::move(follows)] {
          read(port, tls, token, follows, reading, silent);
        }) {}
  PacedBrowser(const PacedBrowser&) = delete;
  PacedBrowser& operator=(const PacedBrowser&) = delete;
  ~PacedBrowser() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits until it has subscribed; when it did.
  Clock::time_point subscribed() {
    while (!ready_.load()) std::this_thread::sleep_for(10ms);
    return seen_.subscribed;
  }
  BrowserSeen seen() {
    thread_.join();
    return std::move(seen_);
  }

 private:
  void read(std::uint16_t port, bool tls, const std::string& token, const std::vector<std::string>& follows,
            std::chrono::milliseconds reading, std::chrono::milliseconds silent) {
    test::RawWsClient browser(port);
    if ((tls && !browser.start_tls()) || browser.upgrade() != 101) {
      seen_.ended_by = "no upgrade";
      ready_.store(true);
      return;
    }
    browser.send_text(json{{"type", "auth"}, {"token", token}}.dump());
    seen_.subscribed = Clock::now();
    for (const auto& server_id : follows) {
      browser.send_text(json{{"type", "subscribe-logs"}, {"serverId", server_id}}.dump());
      seen_.consoles[server_id];
    }
    ready_.store(true);
    const Clock::time_point until = seen_.subscribed + reading;
    std::string message;
    while (Clock::now() < until || !message.empty()) {
      const auto read = browser.read_frame(test::long_wait);
      if (read.outcome != test::FrameOutcome::frame) {
        seen_.ended_by = browser.ended_with_reset() ? "a reset" : "the end of the connection";
        return;
      }
      if (read.frame.opcode == 9) {
        if (Clock::now() >= seen_.subscribed + silent) browser.send_frame(10, read.frame.payload);
        continue;
      }
      if (read.frame.opcode == 8) {
        seen_.ended_by = fmt::format("a close {} {}", read.frame.close_code().value_or(0), read.frame.close_reason());
        return;
      }
      if (read.frame.opcode != 1 && read.frame.opcode != 0) continue;
      message += read.frame.payload;
      if (!read.frame.fin) continue;
      const json frame = json::parse(message);
      message.clear();
      const std::string type = frame.value("type", "");
      const std::string server_id = frame.value("serverId", "");
      if (type == "log-history") {
        for (const auto& line : frame["lines"]) take(server_id, line.get<std::string>());
      } else if (type == "log") {
        take(server_id, frame["line"].get<std::string>());
      }
    }
  }

  void take(const std::string& server_id, const std::string& line) { seen_.consoles[server_id].take(server_id, line); }

  BrowserSeen seen_;
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

// The device's server on its plain port and its own TLS port, in front of test consoles
// that print stamped lines on threads of their own.
class PacedBrowsers : public ::testing::Test {
 protected:
  void TearDown() override {
    stop_device_ws();
    set_device_ws_timings({});
  }

  void start(const std::vector<std::string>& server_ids) {
    service.emplace(server_ids, "dev-1");
    for (const auto& id : server_ids) backend->open(id);
    test::write_store(store.path(), test::make_test_certificate("device.test"), 86'400);
    DeviceSocketConfig config = service->config(backend);
    config.gateway_tls = false;
    config.hostname = "device.test";
    config.storage_dir = store.path();
    config.challenge_port = 9;
    auto started = start_device_ws(config);
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_TRUE(log.wait_for("serving TLS for device.test", 20s));
    ports = *started;
  }

  // Prints stamped lines of `width` bytes on `server_id`, `rate` a second, until the test
  // ends; `printed` counts them.
  void print(const std::string& server_id, std::uint64_t rate, std::size_t width = 100,
             std::atomic<std::uint64_t>* printed = nullptr, test::LongStampedLines long_lines = {}) {
    printers.print(server_id, rate, width, printed, long_lines);
  }

  [[nodiscard]] std::string token() const { return service->issuer.token("u1"); }

  std::optional<test::DeviceWsService> service;
  std::shared_ptr<test::TestConsoleBackend> backend = std::make_shared<test::TestConsoleBackend>();
  test::TempDir store;
  test::DeviceWsLogCapture log;
  StartedPorts ports;
  test::StampedPrinters printers{backend};
};

// Readers of a full console printing 2,000 lines a second whose pace changes after they
// subscribe: one that reads 200 kB a second for three seconds and then 1 kB a second (on
// both ports), or 50 kB and then 1 kB; one at 1 kB a second whose answers come 2.5 s late
// through a relay that delays them (on both ports), and one that answers no ping for its
// first five seconds; readers at 1 and 2.5 kB a second that stop for 7 and 8 seconds. None
// is closed: each reads on to the end, and from ten seconds after its change (after a fall,
// fifteen, or ten more than it takes to read what the host had sent before it saw the fall,
// whichever comes later), every line it is shown is at most ten seconds old, lines still coming.
TEST_F(PacedBrowsers, ReadersArePacedByWhatTheyReadNowAndAreNeverClosed) {
  ASSERT_NO_FATAL_FAILURE(start({"s"}));
  print("s", 2'000);
  struct Row {
    const char* label;
    std::uint64_t first_rate;
    std::uint64_t then_rate;
    std::chrono::seconds change_at;  // after subscribing
    std::chrono::seconds paused;     // the pace stops this long at the change, then goes back to `first_rate`
    bool tls;
    std::chrono::milliseconds round_trip;  // put before the reader by a relay that delays
    std::chrono::seconds silent = 0s;      // it answers no ping this long after subscribing
    // From this long after its change on, every line it is shown is recent. A reader whose
    // pace falls fiftyfold or more has what the host sent before it saw the fall still to
    // read at its new pace (a few seconds of it on a quiet machine): it is judged from the
    // later of this and ten seconds more than reading that takes.
    std::chrono::seconds settles = 10s;
  };
  const Row rows[] = {
      {"200 kB/s, then 1 kB/s", 200'000, 1'000, 3s, 0s, false, 0ms, 0s, 15s},
      {"200 kB/s, then 1 kB/s, over TLS", 200'000, 1'000, 3s, 0s, true, 0ms, 0s, 15s},
      {"50 kB/s, then 1 kB/s", 50'000, 1'000, 3s, 0s, false, 0ms, 0s, 15s},
      {"1 kB/s, answers 2.5 s late", 1'000, 1'000, 0s, 0s, false, 2'500ms},
      {"1 kB/s, answers 2.5 s late, over TLS", 1'000, 1'000, 0s, 0s, true, 2'500ms},
      {"1 kB/s, answering no ping for 5 s", 1'000, 1'000, 0s, 0s, false, 0ms, 5s},
      {"1 kB/s, stopping for 7 s", 1'000, 0, 10s, 7s, false, 0ms},
      {"2.5 kB/s, stopping for 8 s", 2'500, 0, 10s, 8s, false, 0ms},
  };
  constexpr auto kReading = 40s;
  std::vector<std::unique_ptr<test::PacedRelay>> relays;
  std::vector<std::unique_ptr<test::DelayRelay>> delays;
  std::vector<std::unique_ptr<PacedBrowser>> browsers;
  for (const Row& row : rows) {
    relays.push_back(std::make_unique<test::PacedRelay>(row.tls ? ports.tls_port : ports.local_port, row.first_rate,
                                                        test::PacedRelay::Mode::reader));
    std::uint16_t port = relays.back()->port();
    if (row.round_trip > 0ms) {
      delays.push_back(std::make_unique<test::DelayRelay>(port, row.round_trip));
      port = delays.back()->port();
    }
    browsers.push_back(
        std::make_unique<PacedBrowser>(port, row.tls, token(), std::vector<std::string>{"s"}, kReading, row.silent));
  }
  // The changes of pace, each at its time after its browser subscribed.
  struct Change {
    Clock::time_point at;
    std::size_t row;
    std::uint64_t rate;
  };
  std::vector<Change> changes;
  std::vector<Clock::time_point> changed(std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    changed[i] = browsers[i]->subscribed() + rows[i].change_at;
    if (rows[i].change_at > 0s) changes.push_back({changed[i], i, rows[i].then_rate});
    if (rows[i].paused > 0s) changes.push_back({changed[i] + rows[i].paused, i, rows[i].first_rate});
  }
  std::sort(changes.begin(), changes.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
  for (const Change& change : changes) {
    std::this_thread::sleep_until(change.at);
    relays[change.row]->set_rate(change.rate);
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].label);
    const BrowserSeen seen = browsers[i]->seen();
    const ConsoleSeen& console = seen.consoles.at("s");
    EXPECT_EQ(seen.ended_by, "") << console.tally.summary();
    EXPECT_TRUE(console.in_order) << console.first_disorder;
    EXPECT_FALSE(console.tally.notices_in_a_row);
    // Soon after its change (or its pause's end, or its subscribing), every line is recent,
    // and lines keep coming. After a fall, that is once the reader has read at its new pace
    // what the host had sent before it saw the fall (as much as the old pace reads in the
    // round trips the host measured, which a loaded machine lengthens), with ten seconds
    // more: five for the host to see the fall (it remembers a pace that long), and five for
    // what its floor lets wait.
    std::chrono::milliseconds settles = rows[i].settles;
    std::uint64_t on_its_way = 0;
    if (rows[i].then_rate > 0 && rows[i].then_rate < rows[i].first_rate) {
      on_its_way = relays[i]->most_waiting();
      settles = std::max(settles, test::reading_time(on_its_way, rows[i].then_rate) + 10s);
    }
    const Clock::time_point settled = changed[i] + rows[i].paused + settles;
    EXPECT_LE(console.oldest_from(settled), 10s) << console.shown_from(settled) << " lines shown since; " << on_its_way
                                                 << " bytes were on their way at once after the fall";
    EXPECT_GE(console.shown_from(settled), 10u) << console.tally.summary();
    EXPECT_LE(console.longest_wait(settled, seen.subscribed + kReading), 8s);
  }
  EXPECT_EQ(log.count("dropping"), 0u);
}

// One browser follows eight consoles that print 250 lines a second each, another a quiet
// console (a line a second) beside a busy one (2,000 lines a second), each over 5 kB a
// second, the second on the TLS port: every console shows a line within ten seconds of
// subscribing and never waits longer than that for the next, every line at most ten
// seconds old, and the quiet console nearly every line it prints.
TEST_F(PacedBrowsers, EveryFollowedConsoleShowsItsNewestLinesInTime) {
  const std::vector<std::string> eight = {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8"};
  std::vector<std::string> all = eight;
  all.insert(all.end(), {"busy", "quiet"});
  ASSERT_NO_FATAL_FAILURE(start(all));
  for (const auto& id : eight) print(id, 250);
  print("busy", 2'000);
  std::atomic<std::uint64_t> quiet_printed{0};
  print("quiet", 1, 100, &quiet_printed);
  constexpr auto kReading = 30s;
  test::PacedRelay eight_link(ports.local_port, 5'000, test::PacedRelay::Mode::reader);
  test::PacedRelay beside_link(ports.tls_port, 5'000, test::PacedRelay::Mode::reader);
  PacedBrowser of_eight(eight_link.port(), false, token(), eight, kReading);
  PacedBrowser beside(beside_link.port(), true, token(), {"busy", "quiet"}, kReading);
  const std::uint64_t quiet_before = quiet_printed.load();
  const BrowserSeen seen_eight = of_eight.seen();
  const BrowserSeen seen_beside = beside.seen();
  const std::uint64_t quiet_during = quiet_printed.load() - quiet_before;
  for (const BrowserSeen* seen : {&seen_eight, &seen_beside}) {
    EXPECT_EQ(seen->ended_by, "");
    for (const auto& [id, console] : seen->consoles) {
      SCOPED_TRACE(id);
      EXPECT_TRUE(console.in_order) << console.first_disorder;
      EXPECT_FALSE(console.tally.notices_in_a_row);
      ASSERT_FALSE(console.shown.empty()) << "no line in " << kReading.count() << " s; " << console.tally.summary();
      EXPECT_LE(console.shown.front().at - seen->subscribed, 10s);
      EXPECT_LE(console.longest_wait(seen->subscribed, seen->subscribed + kReading), 10s) << console.tally.summary();
      EXPECT_LE(console.oldest_from(seen->subscribed), 10s) << console.tally.summary();
    }
  }
  EXPECT_GE(seen_beside.consoles.at("quiet").shown.size() * 4, quiet_during * 3)
      << quiet_during << " printed; " << seen_beside.consoles.at("quiet").tally.summary();
}

// A console prints a line of a mebibyte among its others: a browser reading 1 kB a second
// that followed it before is shown the line cut to what it reads in a few seconds, with a
// notice of what was left out, and then the lines after it. The line never closes it.
TEST_F(PacedBrowsers, ALineTooLongToReadInTimeIsShownCutAndClosesNoReader) {
  ASSERT_NO_FATAL_FAILURE(start({"s"}));
  print("s", 20);
  test::PacedRelay link(ports.local_port, 1'000, test::PacedRelay::Mode::reader);
  const std::size_t read_before = backend->lines_read();
  PacedBrowser browser(link.port(), false, token(), {"s"}, 40s);
  // Its subscription has read the console's history.
  ASSERT_TRUE(test::eventually([&] { return backend->lines_read() > read_before; }));
  std::string long_line = "the long line " + std::string(1024 * 1024, 'x');
  backend->append("s", long_line);
  const Clock::time_point printed = Clock::now();
  const BrowserSeen seen = browser.seen();
  const ConsoleSeen& console = seen.consoles.at("s");
  EXPECT_EQ(seen.ended_by, "") << console.tally.summary();
  ASSERT_EQ(console.cut.size(), 1u) << console.tally.summary();
  const std::string& cut = console.cut[0].first;
  EXPECT_TRUE(cut.starts_with("the long line xxxx")) << cut.substr(0, 40);
  EXPECT_LE(cut.size(), 8u * 1024);
  // What was shown and what it says was left out make the whole line.
  const std::size_t notice = cut.rfind(" [Vantrel] ");
  ASSERT_NE(notice, std::string::npos);
  std::string left_out = cut.substr(notice + 11, cut.find(' ', notice + 11) - (notice + 11));
  std::erase(left_out, ',');
  EXPECT_EQ(notice + std::stoull(left_out), long_line.size()) << cut.substr(notice);
  EXPECT_GE(console.shown_from(console.cut[0].second), 5u) << console.tally.summary();
  EXPECT_LE(console.oldest_from(printed + 10s), 10s);
}

// Consoles that print lines of control characters, as games print colours: one a line of a
// mebibyte of them, the other a line of 16,000 of them every second, among stamped lines of
// 100 bytes at 20 a second. Browsers reading 2.5 and 5 kB a second on both ports follow
// them. In the JSON they are sent each of those characters takes six bytes, and a line costs
// its reader what its frame takes on the wire: none is closed, every line is shown or told,
// and from ten seconds after such a line on (after the subscribing, for the console that
// prints one every second, and after what was first on its way has been read), every line
// shown is at most ten seconds old, lines still coming.
TEST_F(PacedBrowsers, LinesOfControlCharactersCostTheirReadersWhatTheyTakeOnTheWire) {
  ASSERT_NO_FATAL_FAILURE(start({"every", "once"}));
  std::atomic<bool> long_line_next{false};
  print("once", 20, 100, nullptr, {.width = 1024 * 1024, .fill = '\x1b', .next = &long_line_next});
  print("every", 20, 100, nullptr, {.every = 20, .width = 16'000, .fill = '\x1b'});
  struct Row {
    const char* console;
    std::uint64_t rate;
    bool tls;
  };
  const Row rows[] = {
      {"once", 2'500, false},  {"once", 2'500, true},  {"once", 5'000, false},  {"once", 5'000, true},
      {"every", 2'500, false}, {"every", 2'500, true}, {"every", 5'000, false}, {"every", 5'000, true},
  };
  constexpr auto kReading = 40s;
  std::vector<std::unique_ptr<test::PacedRelay>> relays;
  std::vector<std::unique_ptr<PacedBrowser>> browsers;
  for (const Row& row : rows) {
    relays.push_back(std::make_unique<test::PacedRelay>(row.tls ? ports.tls_port : ports.local_port, row.rate,
                                                        test::PacedRelay::Mode::reader));
    browsers.push_back(std::make_unique<PacedBrowser>(relays.back()->port(), row.tls, token(),
                                                      std::vector<std::string>{row.console}, kReading));
  }
  std::vector<Clock::time_point> subscribed;
  for (auto& browser : browsers) subscribed.push_back(browser->subscribed());
  // The long line once every browser follows its console, and its history has been read.
  std::this_thread::sleep_until(*std::max_element(subscribed.begin(), subscribed.end()) + 2s);
  long_line_next.store(true);
  ASSERT_TRUE(test::eventually([&] { return !long_line_next.load(); }));
  const Clock::time_point long_line = Clock::now();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(fmt::format("{} at {} B/s{}", rows[i].console, rows[i].rate, rows[i].tls ? " over TLS" : ""));
    const BrowserSeen seen = browsers[i]->seen();
    const ConsoleSeen& console = seen.consoles.at(rows[i].console);
    EXPECT_EQ(seen.ended_by, "") << console.tally.summary();
    EXPECT_TRUE(console.in_order) << console.first_disorder;
    EXPECT_FALSE(console.tally.notices_in_a_row);
    // The console that prints a long line every second has printed one within a second of
    // the subscribing. What the host sends a reader before it has measured its pace is not
    // passed over for age (nothing is given up on a guess), and such a line, cut, takes half
    // the patience to read behind one before it: that console is judged from ten seconds after
    // the reader has read the most that was on its way to it at once (some six seconds of it),
    // which a loaded machine makes later.
    std::uint64_t on_its_way = 0;
    Clock::time_point settled = long_line + 10s;
    if (std::string_view(rows[i].console) == "every") {
      on_its_way = relays[i]->most_waiting();
      settled = subscribed[i] + test::reading_time(on_its_way, rows[i].rate) + 10s;
    }
    EXPECT_LE(console.oldest_from(settled), 10s) << console.shown_from(settled) << " lines shown since; " << on_its_way
                                                 << " bytes were on their way at once; " << console.tally.summary();
    EXPECT_GE(console.shown_from(settled), 10u) << console.tally.summary();
    EXPECT_LE(console.longest_wait(settled, seen.subscribed + kReading), 8s) << console.tally.summary();
  }
  EXPECT_EQ(log.count("dropping"), 0u);
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
