// A session whose console ticks fall behind (each tick takes longer than the tick period)
// takes the missed ticks one after another; the frames they queue must still be written
// while it catches up, and its other traffic still answered.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "support/device_ws/service.hpp"
#include "support/raw_ws_client.hpp"
#include "support/test_console_backend.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The test console, but every read of it takes 3 ms: longer than a 1 ms tick.
class SlowReadingConsole final : public ConsoleBackend {
 public:
  test::TestConsoleBackend inner;

  std::vector<std::string> list_consoles() override { return inner.list_consoles(); }
  ConsoleBatch read_console(std::string_view server_id, std::uint64_t cursor, std::size_t max_lines) override {
    std::this_thread::sleep_for(3ms);
    return inner.read_console(server_id, cursor, max_lines);
  }
  std::expected<std::string, std::string> send_console_command(std::string_view server_id,
                                                               std::string_view command) override {
    return inner.send_console_command(server_id, command);
  }
  void push_console_line(std::string_view server_id, std::string_view line) override {
    inner.push_console_line(server_id, line);
  }
  bool syncs_access_lists(std::string_view server_id) override { return inner.syncs_access_lists(server_id); }
};

// The next text message, each ping answered as a browser answers it.
json next_text(test::RawWsClient& peer) {
  while (true) {
    const auto read = peer.read_frame(10s);
    if (read.outcome != test::FrameOutcome::frame) return nullptr;
    if (read.frame.opcode == 9) peer.send_frame(10, read.frame.payload);
    if (read.frame.opcode == 1) return json::parse(read.frame.payload);
    if (read.frame.opcode == 8) return json{{"close", read.frame.close_code().value_or(0)}};
  }
}

TEST(LateConsoleTicks, FramesAreWrittenWhileTheSessionCatchesUp) {
  test::DeviceWsService service("a", "dev-1");
  auto backend = std::make_shared<SlowReadingConsole>();
  backend->inner.open("a");

  DeviceWsTimings timings;
  timings.console_tick = 1ms;
  set_device_ws_timings(timings);
  auto ports = start_device_ws(service.config(backend));
  ASSERT_TRUE(ports.has_value()) << ports.error();

  test::RawWsClient peer(ports->local_port);
  ASSERT_EQ(peer.upgrade(), 101);
  peer.send_text(json{{"type", "auth"}, {"token", service.issuer.token("u1")}}.dump());
  ASSERT_EQ(next_text(peer), (json{{"type", "auth-ok"}}));
  peer.send_text(R"({"type":"subscribe-logs","serverId":"a"})");
  ASSERT_EQ(next_text(peer)["type"], "log-history");
  ASSERT_EQ(next_text(peer)["type"], "server-status");

  // Every tick from here on starts late.
  for (int i = 0; i < 1000; ++i) backend->inner.append("a", "line " + std::to_string(i));
  // A reader that a loaded machine makes look slow may have lines passed over for newer
  // ones; they are told, in their place, before the next line shown.
  const std::regex passed_over(R"(\[Vantrel\] ([\d,]+) console lines? (were|was) not shown here\.)");
  for (std::size_t next = 0; next < 1000;) {
    const json frame = next_text(peer);
    ASSERT_TRUE(frame.is_object()) << "line " << next << " never came";
    const std::string line = frame.value("line", "");
    if (std::smatch told; std::regex_match(line, told, passed_over)) {
      std::string count = told[1].str();
      std::erase(count, ',');
      next += std::stoul(count);
      continue;
    }
    ASSERT_EQ(line, "line " + std::to_string(next));
    ++next;
  }
  // Messages are still read and answered meanwhile.
  peer.send_text(R"({"type":"rcon","serverId":"a","command":"list"})");
  EXPECT_EQ(next_text(peer),
            (json{{"response", "list"}, {"serverId", "a"}, {"success", true}, {"type", "rcon-response"}}));

  stop_device_ws();
  set_device_ws_timings({});
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
