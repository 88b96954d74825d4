#include "game/host/consoles/backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "support/child_lines.hpp"
#include "support/console_tally.hpp"
#include "support/device_link_service.hpp"
#include "support/followed_console.hpp"
#include "support/free_port.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/measured_memory.hpp"
#include "support/paced_relay.hpp"
#include "support/raw_ws_client.hpp"
#include "support/server_job_harness.hpp"
#include "support/tcp_link.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host_consoles {
namespace {

namespace fs = std::filesystem;

// A backend whose loop side is the test: commands are answered by `answer` (when set)
// on the calling thread, lines are collected.
struct ConsolesUnderTest {
  std::shared_ptr<ConsoleRegistry> registry = std::make_shared<ConsoleRegistry>();
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> shown;  // server id, line
  std::vector<std::pair<std::string, std::string>> commands;
  std::function<void(ConsoleReplySender&)> answer;
  HostConsoles consoles{registry,
                        [this](std::string id, std::string command, ConsoleReplySender reply) {
                          {
                            std::lock_guard guard(lock);
                            commands.emplace_back(std::move(id), std::move(command));
                          }
                          if (answer) answer(reply);
                        },
                        [this](std::string id, std::string line) {
                          std::lock_guard guard(lock);
                          shown.emplace_back(std::move(id), std::move(line));
                        }};
};

TEST(HostConsoles, ReadersSeeEachLineOnceAndLearnWhatTheLimitDropped) {
  ConsolesUnderTest t;
  console_registry_open(*t.registry, "s1", false);
  for (int i = 0; i < 2001; ++i) console_registry_insert(*t.registry, "s1", "line " + std::to_string(i));

  auto batch = t.consoles.read_console("s1", 0, supervisor::device_ws::every_kept_line);
  ASSERT_EQ(batch.lines.size(), 2000u);
  EXPECT_EQ(batch.lines.front(), "line 1");
  EXPECT_TRUE(batch.fell_behind);
  EXPECT_EQ(batch.missed, 1u);
  EXPECT_EQ(batch.next_cursor, 2001u);
  // A reader that asks for a few lines gets only those, and where to go on from.
  batch = t.consoles.read_console("s1", 0, 3);
  EXPECT_EQ(batch.lines, (std::vector<std::string>{"line 1", "line 2", "line 3"}));
  EXPECT_EQ(batch.missed, 1u);
  EXPECT_EQ(batch.resume_cursor, 4u);
  batch = t.consoles.read_console("s1", batch.next_cursor, supervisor::device_ws::every_kept_line);
  EXPECT_TRUE(batch.lines.empty());
  EXPECT_FALSE(batch.fell_behind);

  // A restart clears the lines but not the numbering: an old cursor sees no gap.
  console_registry_open(*t.registry, "s1", false);
  console_registry_insert(*t.registry, "s1", "after restart");
  batch = t.consoles.read_console("s1", 1500, supervisor::device_ws::every_kept_line);
  EXPECT_EQ(batch.lines, std::vector<std::string>{"after restart"});
  EXPECT_FALSE(batch.fell_behind);
  EXPECT_EQ(batch.next_cursor, 2002u);

  // Unknown servers give nothing, at the reader's own position.
  batch = t.consoles.read_console("nobody", 7, supervisor::device_ws::every_kept_line);
  EXPECT_TRUE(batch.lines.empty());
  EXPECT_EQ(batch.next_cursor, 7u);
  EXPECT_FALSE(batch.fell_behind);
}

TEST(HostConsoles, ListsOpenConsolesInByteOrderAndTheirAccessListSync) {
  ConsolesUnderTest t;
  for (const char* id : {"b", "a", "B", "_", "A"}) console_registry_open(*t.registry, id, std::string(id) == "a");
  console_registry_remove(*t.registry, "_");
  EXPECT_EQ(t.consoles.list_consoles(), (std::vector<std::string>{"A", "B", "a", "b"}));
  EXPECT_TRUE(t.consoles.syncs_access_lists("a"));
  EXPECT_FALSE(t.consoles.syncs_access_lists("b"));
  EXPECT_FALSE(t.consoles.syncs_access_lists("nobody"));
}

TEST(HostConsoles, APushedLineIsKeptPlainAndShownColoured) {
  ConsolesUnderTest t;
  console_registry_open(*t.registry, "s1", false);
  t.consoles.push_console_line("s1", "\x1b[31mred\x1b[0m notice");
  EXPECT_EQ(t.consoles.read_console("s1", 0, supervisor::device_ws::every_kept_line).lines,
            std::vector<std::string>{"red notice"});
  ASSERT_EQ(t.shown.size(), 1u);
  EXPECT_EQ(t.shown[0], (std::pair<std::string, std::string>{"s1", "\x1b[31mred\x1b[0m notice"}));
}

TEST(HostConsoles, CommandsGetTheLoopsReplyAndOnlyNonBlankResponsesAreShown) {
  ConsolesUnderTest t;
  // A closed console is refused without asking the loop.
  EXPECT_EQ(t.consoles.send_console_command("s1", "list"), std::unexpected(std::string("The server is not running.")));
  EXPECT_TRUE(t.commands.empty());

  console_registry_open(*t.registry, "s1", false);
  struct Case {
    ConsoleReply reply;
    bool shown;
  };
  const std::vector<Case> cases = {
      {ConsoleReply("There are 0 players"), true},
      {ConsoleReply(" \n\t"), false},
      {ConsoleReply(std::unexpected("The server is not running.")), false},
  };
  for (const auto& c : cases) {
    t.shown.clear();
    t.answer = [&](ConsoleReplySender& reply) { EXPECT_TRUE(reply.send(c.reply)); };
    EXPECT_EQ(t.consoles.send_console_command("s1", "list"), c.reply);
    EXPECT_EQ(t.shown.size(), c.shown ? 1u : 0u);
  }
  EXPECT_EQ(t.commands.back(), (std::pair<std::string, std::string>{"s1", "list"}));
  // Nothing is recorded in the history.
  EXPECT_TRUE(t.consoles.read_console("s1", 0, supervisor::device_ws::every_kept_line).lines.empty());

  // A loop that lets go of the reply without answering: no answer, at once.
  t.answer = [](ConsoleReplySender& reply) { reply.reset(); };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(t.consoles.send_console_command("s1", "list"), std::unexpected(std::string("The server did not answer.")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, console_reply_wait);
}

// A real host linked as a device behind a gateway, the fixture game as its servers, and a
// browser that follows a server's console over the device's socket while the game prints.
class HostConsolesInABrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    service.provision_device_tls(device_tls);
    std::map<std::string, std::optional<std::string>> env =
        measured_memory ? test::measured_memory_environment() : std::map<std::string, std::optional<std::string>>{};
    env["VANTREL_HOST_LINK_POLL_MS"] = "0";
    host.emplace(test::HostProcess::start(dir / "h", {}, std::move(env)));
    ASSERT_TRUE(host->wait_listening());
    app = test::HostClient::connect(dir / "h" / "host.sock");
    ASSERT_TRUE(app && app->status());
    const auto linked = service.link(*app, dir / "h");
    ASSERT_TRUE(linked) << fmt::format("{}", fmt::join(host->lines(), "\n"));
    port = *linked;
    game::testing::install_fixture_runtime(dir / "runtime", "fixture");
  }

  // Starts the game as `server_id`; it prints "flood waits" and then waits for the file
  // `go` before it prints anything else (`flood_args` say what).
  void start_game(const std::string& server_id, const fs::path& go, const std::vector<std::string>& flood_args,
                  std::size_t width) {
    fs::create_directories(dir / server_id);
    game::testing::FixtureGame game;
    game.port = test::free_loopback_port();
    game.args = {"--line", "flood waits", "--flood-after-file", go.string()};
    game.args.insert(game.args.end(), flood_args.begin(), flood_args.end());
    game.args.insert(game.args.end(), {"--flood-width", std::to_string(width), "--ready-line", "Server ready"});
    ASSERT_TRUE(app->send(game::testing::fixture_start_request(server_id, game, dir / server_id, dir / "runtime")));
    // Everything the browser follows from now on is the game's flood and ready line.
    while (auto event = app->event_of("server-log")) {
      if (event->value("serverId", "") == server_id && event->value("line", "") == "flood waits") return;
    }
    FAIL() << "the game never printed its first line";
  }

  // A flood line as the game prints it: "flood line <i>" padded to `width` (with its line feed).
  static std::string flood_line(std::uint64_t i, std::size_t width) {
    std::string line = fmt::format("flood line {}", i);
    line.resize(width - 1, '.');
    return line;
  }

  // Follows `server_id` in a browser that reads every frame (pausing a millisecond after
  // each `pace` lines, when set; and 20 ms before each frame while `trickle` is set) until
  // it is shown `printed(last)`. Every line printed is shown in order, or counted in a
  // notice before the next line shown.
  test::FollowedConsole follow(test::RawWsClient& browser, const std::string& server_id, std::uint64_t last,
                               const std::function<std::string(std::uint64_t)>& printed, int pace,
                               const std::atomic<bool>& trickle) {
    return test::follow_console(
        [&]() -> std::expected<std::string, std::string> {
          for (;;) {
            if (trickle.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto read = browser.read_frame(test::long_wait);
            if (read.outcome != test::FrameOutcome::frame) return std::unexpected(R"("the end")");
            if (read.frame.opcode == 9) continue;  // a ping: the host's, which this browser leaves unanswered
            if (read.frame.opcode != 1) return std::unexpected(nlohmann::json{{"opcode", read.frame.opcode}}.dump());
            const nlohmann::json frame = nlohmann::json::parse(read.frame.payload);
            if (frame.value("type", "") == "log" && frame.value("serverId", "") == server_id) {
              return frame["line"].get<std::string>();
            }
          }
        },
        last, printed, pace);
  }

  // Browsers reach the device's own TLS port behind the gateway's PROXY line, or the plain
  // port.
  bool device_tls = false;
  // The host's memory is measured (of what it keeps, not what the sanitizer holds back).
  bool measured_memory = false;
  test::TempDir dir;
  test::DeviceLinkService service{dir.path()};
  std::optional<test::HostProcess> host;
  std::optional<test::HostClient> app;
  std::uint16_t port = 0;
};

// A browser that reads every frame stays while the game prints 10,000 lines a second, or
// all at once more lines than the console keeps; a browser that reads a trickle while the
// game prints far more than the console and the connection can keep for it, and then
// reads slowly, stays too and is told what it missed. Either way, every line printed is
// shown, or counted before the next line shown.
TEST_F(HostConsolesInABrowser, ABusyConsoleNeverCutsABrowserOff) {
  struct Case {
    const char* label;
    std::vector<std::string> flood_args;
    std::uint64_t lines;
    std::size_t width;  // of each flood line
    bool ready_first;   // the ready line comes before the flood (else after it)
    bool slow;          // reads 50 frames a second until the game is ready, then 4 a
                        // millisecond at most
  };
  const Case cases[] = {
      {"10,000 lines a second", {"--flood-rate", "10000", "--flood", "10000"}, 10'000, 100, true, false},
      {"one burst of 3,000 lines", {"--flood", "3000"}, 3'000, 100, false, false},
      // 10 MB: more than the console keeps and the host's socket buffer (at most 4 MB on
      // loopback) can hold together.
      {"a slow reader", {"--flood", "10000"}, 10'000, 1'000, false, true},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string server_id = fmt::format("s{}", ++number);
    const fs::path go = dir / (server_id + ".go");
    ASSERT_NO_FATAL_FAILURE(start_game(server_id, go, c.flood_args, c.width));
    auto browser = service.signed_in_browser(port);
    ASSERT_TRUE(browser);
    browser->send_text(nlohmann::json{{"type", "subscribe-logs"}, {"serverId", server_id}}.dump());
    for (const char* answer : {"log-history", "server-status"}) {
      test::FrameRead read;
      do {
        read = browser->read_frame(test::long_wait);
      } while (read.outcome == test::FrameOutcome::frame && read.frame.opcode == 9);  // a ping, left unanswered
      ASSERT_EQ(read.outcome, test::FrameOutcome::frame);
      ASSERT_EQ(nlohmann::json::parse(read.frame.payload).value("type", ""), answer);
    }
    test::write_file(go, "");
    // The app is shown every line the game prints, so once it has been shown the ready line
    // the whole burst has passed through the console while the slow browser read a trickle.
    std::atomic<bool> trickle{c.slow};
    std::jthread burst_watch;
    if (c.slow) {
      burst_watch = std::jthread([&] {
        while (const auto event = app->event_of("server-log")) {
          if (event->value("serverId", "") == server_id && event->value("line", "") == "Server ready") break;
        }
        trickle.store(false);
      });
    }

    // The lines printed after "flood waits", in order.
    const auto printed = [&c](std::uint64_t i) -> std::string {
      if (c.ready_first) return i == 0 ? "Server ready" : flood_line(i, c.width);
      return i == c.lines ? "Server ready" : flood_line(i + 1, c.width);
    };
    const test::FollowedConsole seen = follow(*browser, server_id, c.lines, printed, c.slow ? 4 : 0, trickle);
    if (burst_watch.joinable()) burst_watch.join();
    EXPECT_TRUE(seen.reached_last) << "instead: " << seen.ended_by << "; " << seen.tally.summary();
    EXPECT_EQ(seen.tally.accounted(), c.lines + 1) << seen.tally.summary();
    EXPECT_FALSE(seen.tally.notices_in_a_row);
    if (c.slow) {
      EXPECT_GT(seen.tally.notices, 0u) << seen.tally.summary();
    }
    ASSERT_TRUE(app->send(core::json::Value{{"cmd", "stop"}, {"serverId", server_id}}));
    // The app reads all it was told meanwhile, so that the host has skipped none of the next
    // game's lines for it.
    std::optional<core::json::Value> stopped;
    while ((stopped = app->event_of("server-stopped")) && stopped->value("serverId", "") != server_id) {
    }
    ASSERT_TRUE(stopped) << "the game never stopped";
  }
}

// A browser on a slow link (a phone's, a satellite's) behind the gateway, following a console
// that prints 2,000 lines a second: a link in user space between it and the host's port
// takes what the host sends at a set rate, holding little of it (16 KiB) at a time, and the
// game stamps each line with the time it printed it.
class BrowserOnASlowLink : public HostConsolesInABrowser {
 protected:
  static constexpr std::size_t kWidth = 100;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(HostConsolesInABrowser::SetUp());
    ASSERT_NO_FATAL_FAILURE(start_game("s1", go, {"--flood-rate", "2000", "--flood-style", "clock"}, kWidth));
    // The app takes what it is told meanwhile, as the app of a busy console does.
    app_reader = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) (void)app->next_line(std::chrono::milliseconds(200));
    });
  }

  void TearDown() override {
    if (app_reader.joinable()) {
      app_reader.request_stop();
      app_reader.join();
    }
  }

  // A link to the host's port that passes on what the host sends at `rate` bytes a second.
  [[nodiscard]] test::TcpLink slow_link(std::uint64_t rate) const {
    return test::TcpLink(port, {.download_rate = rate, .server_receive_buffer = 16 * 1024});
  }

  // A browser through `link` (a TcpLink or a PacedRelay), following "s1" (its history and
  // status read); the game starts printing once it follows.
  template <class Link>
  std::optional<test::RawWsClient> follower(Link& link, bool answer_pings = false) {
    auto browser = subscribed(link, answer_pings);
    if (browser && !fs::exists(go)) test::write_file(go, "");
    return browser;
  }

  // The same before the game prints.
  template <class Link>
  std::optional<test::RawWsClient> subscribed(Link& link, bool answer_pings = false) {
    auto browser = service.signed_in_browser(link.port());
    if (!browser) return std::nullopt;
    browser->send_text(nlohmann::json{{"type", "subscribe-logs"}, {"serverId", "s1"}}.dump());
    for (const char* answer : {"log-history", "server-status"}) {
      test::FrameRead read;
      do {
        read = browser->read_frame(test::long_wait);
        // A ping: answered as a browser does when `answer_pings` is set, else left unanswered.
        if (read.outcome == test::FrameOutcome::frame && read.frame.opcode == 9 && answer_pings) {
          browser->send_frame(10, read.frame.payload);
        }
      } while (read.outcome == test::FrameOutcome::frame && read.frame.opcode == 9);
      if (read.outcome != test::FrameOutcome::frame ||
          nlohmann::json::parse(read.frame.payload).value("type", "") != answer) {
        return std::nullopt;
      }
    }
    return browser;
  }

  // What a browser saw while it read for `reading`: every line shown is the next one
  // printed, or lines not shown are counted in a notice before it.
  struct Reading {
    test::ConsoleTally tally;
    std::uint64_t next = 0;              // the next line expected: 0 the ready line, i "flood line i"
    std::string ended_by;                // what ended the reading before its time
    std::chrono::milliseconds oldest{};  // the oldest a line shown was when it was read
  };
  // A browser answers each ping with a pong of its own, as a real one does when
  // `answer_pings` is set; otherwise pings are left unanswered.
  static Reading read_for(test::RawWsClient& browser, std::chrono::seconds reading, bool answer_pings = false) {
    Reading seen;
    const auto until = std::chrono::steady_clock::now() + reading;
    while (std::chrono::steady_clock::now() < until) {
      const auto read = browser.read_frame(test::long_wait);
      if (read.outcome != test::FrameOutcome::frame) {
        seen.ended_by = browser.ended_with_reset() ? "a reset" : "the end of the connection";
        break;
      }
      if (read.frame.opcode == 9) {
        if (answer_pings) browser.send_frame(10, read.frame.payload);
        continue;
      }
      if (read.frame.opcode != 1) {
        seen.ended_by = fmt::format("a frame of opcode {} ({} {})", read.frame.opcode,
                                    read.frame.close_code().value_or(0), read.frame.close_reason());
        break;
      }
      const nlohmann::json frame = nlohmann::json::parse(read.frame.payload);
      if (frame.value("type", "") != "log") continue;
      const std::string line = frame["line"];
      if (const auto missed = seen.tally.take(line)) {
        seen.next += *missed;
        continue;
      }
      if (seen.next == 0) {
        EXPECT_EQ(line, "Server ready");
      } else {
        unsigned long long number = 0;
        long long printed_ms = 0;
        EXPECT_EQ(std::sscanf(line.c_str(), "flood line %llu at %lld", &number, &printed_ms), 2) << line;
        EXPECT_EQ(number, seen.next) << seen.tally.summary();
        const auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
        seen.oldest = std::max(seen.oldest, now - std::chrono::milliseconds(printed_ms));
      }
      ++seen.next;
    }
    return seen;
  }

  fs::path go = dir / "s1.go";
  std::jthread app_reader;
};

// A browser that takes 50 kB a second while its console prints ten times as much is never
// taken for one that reads nothing: it stays, is told what it was not shown, and the lines
// it is shown are recent (the host keeps its backlog, where lines are skipped, not the
// kernel's buffers, which would hold megabytes for it). It answers pings, as a browser does:
// a client that answers none is sent only what the floor allows.
TEST_F(BrowserOnASlowLink, StaysIsToldWhatItMissedAndIsShownRecentLines) {
  test::TcpLink link = slow_link(50'000);
  auto browser = follower(link, true);
  ASSERT_TRUE(browser);
  const Reading seen = read_for(*browser, std::chrono::seconds(25), true);
  EXPECT_EQ(seen.ended_by, "") << seen.tally.summary();
  EXPECT_GT(seen.tally.shown, 1'000u) << seen.tally.summary();
  EXPECT_GT(seen.tally.notices, 0u) << seen.tally.summary();
  EXPECT_FALSE(seen.tally.notices_in_a_row);
  EXPECT_LE(seen.oldest, std::chrono::seconds(10)) << seen.tally.summary();
}

// A browser on a slow link that stops reading (it answered every ping while it read) is
// closed once it has taken nothing for ten seconds; reading again at the link's pace, it
// gets whole frames, then a close that says why, then the orderly end of the connection.
TEST_F(BrowserOnASlowLink, ThatStopsReadingGetsItsCloseWhenItReadsAgain) {
  test::TcpLink link = slow_link(20'000);
  auto browser = follower(link, true);
  ASSERT_TRUE(browser);
  const Reading before = read_for(*browser, std::chrono::seconds(2), true);
  ASSERT_EQ(before.ended_by, "");
  ASSERT_GT(before.tally.shown, 0u);
  ASSERT_TRUE(host->line_with("A browser read nothing for 10 seconds while messages waited for it; closing it.",
                              std::chrono::seconds(60)));
  test::expect_console_then_close(*browser, 4001, "too far behind");
}

// Browsers behind the relays that stand between them and the plain port over loopback (the
// gateway's tunnel reaches it that way): a relay that reads the host's bytes at the pace of
// its browser's link, or a tunnel that takes them all at once and forwards them at that
// pace. The console prints 2,000 lines a second; each browser answers pings, as every
// browser does.
class BrowserBehindARelay : public BrowserOnASlowLink {
 protected:
  // What each browser saw, read side by side for `reading`, one browser per relay.
  std::vector<Reading> read_side_by_side(std::vector<test::PacedRelay*> relays, std::chrono::seconds reading) {
    std::vector<std::optional<test::RawWsClient>> browsers;
    for (auto* relay : relays) {
      // Its history is read before the game prints: every line after it is shown or told.
      auto browser = subscribed(*relay, true);
      if (!browser) return {};
      browsers.push_back(std::move(browser));
    }
    test::write_file(go, "");
    std::vector<Reading> seen(browsers.size());
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < browsers.size(); ++i) {
      readers.emplace_back([&, i] { seen[i] = read_for(*browsers[i], reading, true); });
    }
    readers.clear();
    return seen;
  }
};

// However slowly a browser takes its bytes, as long as it takes them (here 2.5, 5 and 10 kB
// a second, far less than the console prints), it is never taken for one that reads nothing:
// over loopback a slow reader's connection acknowledges nothing for many seconds at a time
// while the kernel's buffers between them are full, and the host holds back what would only
// fill them. What it is shown and told adds up to what was printed.
TEST_F(BrowserBehindARelay, ThatReadsSlowlyIsNeverClosed) {
  test::PacedRelay slowest(port, 2'500, test::PacedRelay::Mode::reader);
  test::PacedRelay slow(port, 5'000, test::PacedRelay::Mode::reader);
  test::PacedRelay steady(port, 10'000, test::PacedRelay::Mode::reader);
  const std::vector<Reading> seen = read_side_by_side({&slowest, &slow, &steady}, std::chrono::seconds(40));
  ASSERT_EQ(seen.size(), 3u);
  for (const Reading& reading : seen) {
    EXPECT_EQ(reading.ended_by, "") << reading.tally.summary();
    EXPECT_GT(reading.tally.shown, 100u) << reading.tally.summary();
    EXPECT_GT(reading.tally.notices, 0u) << reading.tally.summary();
    EXPECT_FALSE(reading.tally.notices_in_a_row);
  }
  EXPECT_FALSE(host->line_with("A browser read nothing", std::chrono::seconds(1)));
}

// A browser is shown only lines that are at most ten seconds old when it reads them, also
// when the bytes wait where the host cannot see them: in the kernel's buffers of a reader
// over loopback, or in a tunnel that has taken megabytes and forwards them at 20 kB a second.
// The lines that would come too late are told, not shown, and the tunnel holds little.
TEST_F(BrowserBehindARelay, IsShownRecentLinesWhereverItsBytesWait) {
  test::PacedRelay reader(port, 20'000, test::PacedRelay::Mode::reader);
  test::PacedRelay tunnel(port, 20'000, test::PacedRelay::Mode::eager);
  const std::vector<Reading> seen = read_side_by_side({&reader, &tunnel}, std::chrono::seconds(30));
  ASSERT_EQ(seen.size(), 2u);
  for (const Reading& reading : seen) {
    EXPECT_EQ(reading.ended_by, "") << reading.tally.summary();
    EXPECT_GT(reading.tally.shown, 1'000u) << reading.tally.summary();
    EXPECT_GT(reading.tally.notices, 0u) << reading.tally.summary();
    EXPECT_FALSE(reading.tally.notices_in_a_row);
    EXPECT_LE(reading.oldest, std::chrono::seconds(10)) << reading.tally.summary();
  }
  // Ten seconds of what it forwards, at most.
  EXPECT_LE(tunnel.most_held(), 200'000u);
}

// A browser behind a relay that stops reading, while it answers every ping it reads, is
// closed once it has taken nothing for ten seconds; reading again, it gets whole frames,
// then a close that says why, then the orderly end of the connection. It stops right after
// it has answered a ping, so that lines are on their way to it: one that stopped before the
// ping behind the last lines it read would leave the host nothing more to send.
TEST_F(BrowserBehindARelay, ThatStopsReadingGetsItsCloseWhenItReadsAgain) {
  test::PacedRelay relay(port, 10'000, test::PacedRelay::Mode::reader);
  auto browser = follower(relay, true);
  ASSERT_TRUE(browser);
  const Reading before = read_for(*browser, std::chrono::seconds(3), true);
  ASSERT_EQ(before.ended_by, "");
  ASSERT_GT(before.tally.shown, 0u);
  for (;;) {
    const test::FrameRead read = browser->read_frame(test::long_wait);
    ASSERT_EQ(read.outcome, test::FrameOutcome::frame);
    if (read.frame.opcode == 9) {
      browser->send_frame(10, read.frame.payload);
      break;
    }
  }
  ASSERT_TRUE(host->line_with("A browser read nothing for 10 seconds while messages waited for it; closing it.",
                              std::chrono::seconds(60)));
  test::expect_console_then_close(*browser, 4001, "too far behind");
}

// Browsers that open a console whose history is full, the game printing 2,000 lines a second
// since before they subscribe: each sees the history as far as it can read it in time and
// the newest lines after it, from the first line read on in order, every line not shown told.
class BrowserOpeningAFullConsole : public BrowserBehindARelay {
 protected:
  // What a browser read from its subscribing on: the history's lines and the live ones.
  struct Opened {
    test::ConsoleTally tally;
    std::optional<std::uint64_t> next;  // the flood line expected next, once one was read
    std::string ended_by;
    std::optional<std::chrono::milliseconds> first_line_after;    // from subscribing
    std::chrono::milliseconds oldest{};                           // the oldest a line was when read
    std::uint64_t history_lines = 0;                              // in "log-history"
    std::uint64_t before_first_notice = 0;                        // lines shown before any notice
    std::optional<std::chrono::milliseconds> first_notice_after;  // from subscribing
    std::chrono::milliseconds longest_silence{};                  // between two frames read
  };

  // Prints until the console's history is full: a browser on the port itself reads until it
  // is shown a line printed after the console kept 2,000.
  void fill_history() {
    test::write_file(go, "");
    auto filler = service.signed_in_browser(port);
    ASSERT_TRUE(filler);
    filler->send_text(nlohmann::json{{"type", "subscribe-logs"}, {"serverId", "s1"}}.dump());
    for (;;) {
      const Opened seen = read_opened(*filler, std::chrono::steady_clock::now(), std::chrono::milliseconds(200));
      ASSERT_EQ(seen.ended_by, "");
      if (seen.next && *seen.next > 2'500) return;
    }
  }

  // What the browser reads for `reading` (a message under way is read whole), answering
  // pings as a browser does; it subscribed at `subscribed`.
  static Opened read_opened(test::RawWsClient& browser, std::chrono::steady_clock::time_point subscribed,
                            std::chrono::milliseconds reading) {
    Opened seen;
    const auto until = std::chrono::steady_clock::now() + reading;
    std::string message;
    while (std::chrono::steady_clock::now() < until || !message.empty()) {
      const auto asked = std::chrono::steady_clock::now();
      const auto read = browser.read_frame(test::long_wait);
      seen.longest_silence =
          std::max(seen.longest_silence,
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked));
      if (read.outcome != test::FrameOutcome::frame) {
        seen.ended_by = browser.ended_with_reset() ? "a reset" : "the end of the connection";
        break;
      }
      if (read.frame.opcode == 9) {
        browser.send_frame(10, read.frame.payload);
        continue;
      }
      if (read.frame.opcode != 1 && read.frame.opcode != 0) {
        seen.ended_by = fmt::format("a frame of opcode {} ({} {})", read.frame.opcode,
                                    read.frame.close_code().value_or(0), read.frame.close_reason());
        break;
      }
      message += read.frame.payload;
      if (!read.frame.fin) continue;
      const nlohmann::json frame = nlohmann::json::parse(message);
      message.clear();
      const std::string type = frame.value("type", "");
      if (type == "log-history") {
        // A history starts what the browser is owed afresh (a subscription again starts it
        // again).
        seen.next.reset();
        seen.history_lines += frame["lines"].size();
        for (const auto& line : frame["lines"]) take_line(seen, line.get<std::string>(), subscribed);
      } else if (type == "log") {
        take_line(seen, frame["line"].get<std::string>(), subscribed);
      }
    }
    return seen;
  }

  static void take_line(Opened& seen, const std::string& line, std::chrono::steady_clock::time_point subscribed) {
    const auto now = std::chrono::steady_clock::now();
    if (!seen.first_line_after) {
      seen.first_line_after = std::chrono::duration_cast<std::chrono::milliseconds>(now - subscribed);
    }
    if (const auto missed = seen.tally.take(line)) {
      if (seen.next) *seen.next += *missed;
      if (!seen.first_notice_after) {
        seen.first_notice_after = std::chrono::duration_cast<std::chrono::milliseconds>(now - subscribed);
      }
      return;
    }
    if (seen.tally.notices == 0) ++seen.before_first_notice;
    unsigned long long number = 0;
    long long printed_ms = 0;
    if (std::sscanf(line.c_str(), "flood line %llu at %lld", &number, &printed_ms) != 2) return;
    if (seen.next) {
      EXPECT_EQ(number, *seen.next) << seen.tally.summary();
    }
    seen.next = number + 1;
    seen.oldest = std::max(seen.oldest, std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) -
                                            std::chrono::milliseconds(printed_ms));
  }

  // A browser through `link` that has signed in (its subscription is the reader's).
  template <class Link>
  std::optional<test::RawWsClient> signed_in(Link& link) {
    return service.signed_in_browser(link.port());
  }

  // Subscribes each browser at once and reads side by side for `reading`.
  static std::vector<Opened> open_side_by_side(std::vector<test::RawWsClient*> browsers,
                                               std::chrono::milliseconds reading) {
    std::vector<Opened> seen(browsers.size());
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < browsers.size(); ++i) {
      readers.emplace_back([&, i] {
        const auto subscribed = std::chrono::steady_clock::now();
        browsers[i]->send_text(nlohmann::json{{"type", "subscribe-logs"}, {"serverId", "s1"}}.dump());
        seen[i] = read_opened(*browsers[i], subscribed, reading);
      });
    }
    readers.clear();
    return seen;
  }

  // What every browser that opens a full console is owed: it stays, reads its first line
  // within ten seconds of subscribing and every line at most ten seconds old, and what it
  // is shown and told follows the console in order.
  static void expect_opened_in_time(const Opened& seen) {
    EXPECT_EQ(seen.ended_by, "") << seen.tally.summary();
    ASSERT_TRUE(seen.first_line_after) << "no line read";
    EXPECT_LE(*seen.first_line_after, std::chrono::seconds(10));
    EXPECT_LE(seen.oldest, std::chrono::seconds(10)) << seen.tally.summary();
    EXPECT_GT(seen.tally.shown, 20u) << seen.tally.summary();
    EXPECT_FALSE(seen.tally.notices_in_a_row);
    // The console prints all along: something reaches the browser every few seconds.
    EXPECT_LE(seen.longest_silence, std::chrono::seconds(5)) << seen.tally.summary();
  }
};

// Browsers behind the relays that stand before the plain port over loopback, reading at 1,
// 2.5, 5 and 10 kB a second at their own pace or behind a tunnel that takes everything at
// once, open a console whose history of 2,000 lines is one message of about 200 kB, far more
// than they read in ten seconds; a browser on the port itself reads flat out.
TEST_F(BrowserOpeningAFullConsole, SeesRecentLinesAtOnceAndIsNeverClosed) {
  ASSERT_NO_FATAL_FAILURE(fill_history());
  struct Row {
    std::uint64_t rate;
    test::PacedRelay::Mode mode;
  };
  const Row rows[] = {
      {1'000, test::PacedRelay::Mode::reader}, {2'500, test::PacedRelay::Mode::reader},
      {5'000, test::PacedRelay::Mode::reader}, {10'000, test::PacedRelay::Mode::reader},
      {1'000, test::PacedRelay::Mode::eager},  {2'500, test::PacedRelay::Mode::eager},
      {5'000, test::PacedRelay::Mode::eager},  {10'000, test::PacedRelay::Mode::eager},
  };
  std::vector<std::unique_ptr<test::PacedRelay>> relays;
  std::vector<test::RawWsClient> browsers;
  for (const Row& row : rows) {
    relays.push_back(std::make_unique<test::PacedRelay>(port, row.rate, row.mode));
    auto browser = signed_in(*relays.back());
    ASSERT_TRUE(browser) << row.rate;
    browsers.push_back(std::move(*browser));
  }
  auto direct = service.signed_in_browser(port);
  ASSERT_TRUE(direct);
  std::vector<test::RawWsClient*> reading;
  for (auto& browser : browsers) reading.push_back(&browser);
  reading.push_back(&*direct);
  const std::vector<Opened> seen = open_side_by_side(reading, std::chrono::seconds(30));
  ASSERT_EQ(seen.size(), std::size(rows) + 1);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(
        fmt::format("{} B/s {}", rows[i].rate, rows[i].mode == test::PacedRelay::Mode::eager ? "eager" : "reader"));
    expect_opened_in_time(seen[i]);
  }
  // The reader that keeps up is shown the whole history before anything is told. Only a
  // host too busy to send it within the four seconds its lines may take to reach a browser
  // tells part of it as not shown, and then not before two of them have gone (a machine
  // shared with many others may be that busy).
  const Opened& fast = seen.back();
  expect_opened_in_time(fast);
  const bool whole = fast.before_first_notice >= 2'000u;
  EXPECT_TRUE(whole || fast.first_notice_after >= std::chrono::seconds(2))
      << fast.before_first_notice << " lines shown before the first notice, which came after "
      << fast.first_notice_after.value_or(std::chrono::milliseconds(0)).count() << " ms; " << fast.tally.summary();
}

// The same on the device's own TLS port at 1 kB a second, where each message is a TLS record
// of its own: a browser that followed the console before it printed, and one that opens it
// full.
class BrowserOnTheTlsPort : public BrowserOpeningAFullConsole {
 protected:
  BrowserOnTheTlsPort() { device_tls = true; }
};

TEST_F(BrowserOnTheTlsPort, AtOneKilobyteASecondReadsEveryLineInTime) {
  test::PacedRelay before_relay(port, 1'000, test::PacedRelay::Mode::reader);
  test::PacedRelay opening_relay(port, 1'000, test::PacedRelay::Mode::reader);
  auto before = subscribed(before_relay, true);
  ASSERT_TRUE(before);
  auto opening = signed_in(opening_relay);
  ASSERT_TRUE(opening);
  std::optional<Opened> followed;
  std::jthread follower(
      [&] { followed = read_opened(*before, std::chrono::steady_clock::now(), std::chrono::seconds(40)); });
  ASSERT_NO_FATAL_FAILURE(fill_history());
  const std::vector<Opened> seen = open_side_by_side({&*opening}, std::chrono::seconds(30));
  follower.join();
  ASSERT_EQ(seen.size(), 1u);
  expect_opened_in_time(seen[0]);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->ended_by, "") << followed->tally.summary();
  EXPECT_LE(followed->oldest, std::chrono::seconds(10)) << followed->tally.summary();
  EXPECT_GT(followed->tally.shown, 20u) << followed->tally.summary();
}

// Browsers that subscribe to a full console twenty times over while they read slowly (20 kB
// a second each, behind one relay) cost the host little each: a subscription to a console a
// browser follows already queues no more of the history than it may have waiting, and what
// the host keeps of a history for a browser is one copy a console, however often it asks.
class BrowsersSubscribingAgainAndAgain : public BrowserOpeningAFullConsole {
 protected:
  BrowsersSubscribingAgainAndAgain() { measured_memory = true; }
};

TEST_F(BrowsersSubscribingAgainAndAgain, CostTheHostLittleEach) {
  ASSERT_NO_FATAL_FAILURE(fill_history());
  test::PacedRelay relay(port, 20'000, test::PacedRelay::Mode::reader);
  constexpr std::size_t kBrowsers = 16;
  std::vector<test::RawWsClient> browsers;
  for (std::size_t i = 0; i < kBrowsers; ++i) {
    auto browser = signed_in(relay);
    ASSERT_TRUE(browser) << "browser " << i;
    browsers.push_back(std::move(*browser));
  }
  const pid_t pid = host->pid();
  // The peak starts again from what the host holds now, so it never falls below it.
  test::reset_peak_resident(pid);
  const std::uint64_t before_kib = test::resident_kib(pid);
  std::vector<Opened> seen(kBrowsers);
  {
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < kBrowsers; ++i) {
      readers.emplace_back([&, i] {
        const auto subscribed = std::chrono::steady_clock::now();
        for (int again = 0; again < 20; ++again) {
          browsers[i].send_text(nlohmann::json{{"type", "subscribe-logs"}, {"serverId", "s1"}}.dump());
        }
        seen[i] = read_opened(browsers[i], subscribed, std::chrono::seconds(10));
      });
    }
  }
  const std::uint64_t growth_kib = test::peak_resident_kib(pid) - before_kib;
  for (const Opened& reading : seen) EXPECT_EQ(reading.ended_by, "") << reading.tally.summary();
  // A copy of the history for each browser, twice over for the sanitizer's room around each
  // allocation, and room to spare; far below a history queued twenty times for each (about
  // 4 MiB a browser, 64 MiB for these).
  EXPECT_LT(growth_kib, 24u * 1024) << growth_kib << " KiB more at the highest than before";
}

}  // namespace
}  // namespace vantrel::game::host_consoles
