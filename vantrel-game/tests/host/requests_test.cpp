#include "game/host/requests.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"
#include "game/host/instance/discovery.hpp"
#include "game/host/state.hpp"
#include "game/protocol/features.hpp"
#include "supervisor/log/limited.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using test::HostClient;
using test::HostProcess;

// A host in its own folder with one connected client.
struct RunningHost {
  test::TempDir dir;
  HostProcess process = HostProcess::start(dir / "h");
  std::optional<HostClient> client;

  RunningHost() {
    EXPECT_TRUE(process.wait_listening());
    client = HostClient::connect(dir / "h" / "host.sock");
    EXPECT_TRUE(client);
  }
  [[nodiscard]] fs::path socket() const { return dir / "h" / "host.sock"; }
  // The status answer, which also proves that everything sent before it was handled.
  [[nodiscard]] std::optional<std::string> status_line(HostClient& c) {
    c.send(R"({"cmd":"status"})");
    return c.next_line();
  }
};

constexpr std::string_view kEmptyStatus = R"({"backups":[],"event":"status","servers":[]})";

TEST(HostRequests, HelloIsAnsweredWithReady) {
  RunningHost host;
  ASSERT_TRUE(host.client->send(R"({"cmd":"hello","protocol":1,"sealKey":"not-a-key","observer":true})"));
  const auto line = host.client->next_line();
  ASSERT_TRUE(line);
  std::vector<std::string> features = protocol::feature_names();
  for (const char* name :
       {"host", "host-reports-state", "host-backup", "host-restore", "host-restore-first", "host-backup-now",
        "host-backup-cancel", "host-hand-off", "host-device-link", "host-lan-announce"}) {
    features.emplace_back(name);
  }
  const Value expected{{"event", "ready"},     {"protocol", 1},
                       {"version", "0.1.0"},   {"build", read_discovery(host.dir / "h")->build},
                       {"features", features}, {"host", {{"pid", host.process.pid()}}}};
  EXPECT_EQ(*line, core::json::write_compact(expected));
  EXPECT_TRUE(host.process.line_with("The key for keeping sign-ins safe is not 64 hex digits."));
}

TEST(HostRequests, HelloWithAnotherProtocolClosesTheClient) {
  RunningHost host;
  struct Case {
    std::string_view hello;
    std::string_view logged;
  };
  const Case cases[] = {
      {R"({"cmd":"hello","protocol":1.0})", "A client speaks runner protocol 0; this host speaks 1."},
      {R"({"cmd":"hello","protocol":"1"})", "A client speaks runner protocol 0; this host speaks 1."},
      {R"({"cmd":"hello"})", "A client speaks runner protocol 0; this host speaks 1."},
      {R"({"cmd":"hello","protocol":-1})", "A client speaks runner protocol 0; this host speaks 1."},
      {R"({"cmd":"hello","protocol":2})", "A client speaks runner protocol 2; this host speaks 1."},
  };
  for (const auto& c : cases) {
    auto client = HostClient::connect(host.socket());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->send(c.hello));
    EXPECT_TRUE(client->closed_within(test::long_wait)) << c.hello;
    EXPECT_TRUE(host.process.line_with(c.logged)) << c.hello;
  }
  // The first client was not touched.
  EXPECT_EQ(host.status_line(*host.client), kEmptyStatus);
}

TEST(HostRequests, StatusMissingServerAndUnknownCommands) {
  RunningHost host;
  EXPECT_EQ(host.status_line(*host.client), kEmptyStatus);
  host.client->send(R"({"cmd":"stop"})");
  EXPECT_EQ(
      host.client->next_line(),
      R"({"code":"descriptor_invalid","event":"error","message":"The stop request has missing or invalid fields."})");
  for (std::string_view ignored : {R"({"cmd":"Status"})", R"({"cmd":" status"})", R"({"cmd":"restore"})",
                                   R"({"cmd":"backup-now"})", R"({"x":1})"}) {
    host.client->send(ignored);
    EXPECT_TRUE(host.process.line_with("Ignoring a command this host does not recognize.")) << ignored;
  }
  // None of them was answered: the next line is the next status.
  EXPECT_EQ(host.status_line(*host.client), kEmptyStatus);
}

TEST(HostRequests, LineFraming) {
  RunningHost host;
  // Exactly 1 MiB with its line feed.
  std::string longest = R"({"cmd":"status"})";
  longest.append(1'048'575 - longest.size(), ' ');
  longest.push_back('\n');
  ASSERT_EQ(longest.size(), 1'048'576u);
  host.client->send_raw(longest);
  EXPECT_EQ(host.client->next_line(), kEmptyStatus);

  for (std::string_view invalid : {"\n", "[]\n", "\"x\"\n"}) {
    host.client->send_raw(invalid);
    EXPECT_TRUE(host.process.line_with("Ignoring invalid JSON from a client."));
  }
  EXPECT_EQ(host.status_line(*host.client), kEmptyStatus);

  // One byte more closes the client.
  std::string too_long = longest;
  too_long.insert(too_long.size() - 1, " ");
  host.client->send_raw(too_long);
  EXPECT_TRUE(host.process.line_with("A client sent a command longer than one MiB; closing it."));
  EXPECT_TRUE(host.client->closed_within(test::long_wait));

  // A last line without its line feed still counts.
  auto last = HostClient::connect(host.socket());
  ASSERT_TRUE(last);
  last->send_raw(R"({"cmd":"status"})");
  last->shutdown_write();
  EXPECT_EQ(last->next_line(), kEmptyStatus);
}

TEST(HostRequests, ExtensionRequestsAreAnsweredToTheAskerOnly) {
  RunningHost host;
  auto other = HostClient::connect(host.socket());
  ASSERT_TRUE(other);
  const Value forget{{"cmd", "extension-forget"},
                     {"reqId", "r1"},
                     {"runtimeRoot", (host.dir / "runtime").string()},
                     {"extension", "hytale"}};
  host.client->send(forget);
  const auto answer = host.client->next_event();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["reqId"], "r1") << *answer;
  EXPECT_TRUE((*answer)["event"] == "extension-status" || (*answer)["event"] == "error") << *answer;
  EXPECT_EQ(host.status_line(*other), kEmptyStatus);

  host.client->send(R"({"cmd":"extension-status","reqId":7})");
  EXPECT_EQ(
      host.client->next_line(),
      R"({"code":"descriptor_invalid","event":"error","message":"The extension-status request has missing or invalid fields.","reqId":7})");
}

TEST(HostRequests, CredentialsStartTheCrashDrainOnce) {
  RunningHost host;
  // A crash that cannot be delivered (nothing listens at the address) stays, so every
  // drain that ran would say so once.
  test::write_file(host.dir / "h" / "crashes" / "app-errors" / "panic-1700000000.txt", "boom (at src/a:7)");
  host.client->send(R"({"cmd":"credentials","apiUrl":"http://127.0.0.1:1","deviceToken":"t"})");
  host.client->send(R"({"cmd":"credentials","deviceId":"d1","apiUrl":"http://127.0.0.1:1","deviceToken":"t"})");
  EXPECT_TRUE(host.process.line_with("Could not report a crash of the host: no answer: "));
  host.client->send(R"({"cmd":"credentials","deviceId":"d1","apiUrl":"http://127.0.0.1:1","userToken":"u"})");
  EXPECT_EQ(host.status_line(*host.client), kEmptyStatus);
  host.client->send(R"({"cmd":"shutdown"})");
  ASSERT_TRUE(host.process.wait_exit());
  host.process.read_rest();
  std::size_t drains = 0;
  for (const auto& line : host.process.lines()) drains += line.find("Could not report a crash") != std::string::npos;
  EXPECT_EQ(drains, 1u);
  EXPECT_TRUE(fs::exists(host.dir / "h" / "crashes" / "app-errors" / "panic-1700000000.txt"));
}

TEST(HostRequests, DeviceUnlinkIsBroadcast) {
  RunningHost host;
  auto other = HostClient::connect(host.socket());
  ASSERT_TRUE(other);
  EXPECT_EQ(host.status_line(*other), kEmptyStatus);  // registered by now
  host.client->send(R"({"cmd":"device-unlink"})");
  EXPECT_EQ(host.client->next_line(), R"({"event":"device-unlinked"})");
  EXPECT_EQ(other->next_line(), R"({"event":"device-unlinked"})");
  EXPECT_EQ(host.process.line_with("The device is unlinked.", std::chrono::milliseconds(0)), std::nullopt);
}

TEST(HostRequests, ClientTextCannotForgeALogLine) {
  RunningHost host;
  // A server id that ends its line and writes a line of its own after it; the host logs
  // the id when it will not remove a folder it did not make.
  const std::string forged = "[2030-01-01T00:00:00.000Z] Vantrel host forged listening at a socket (pid 1).";
  const std::string id = "s1\n" + forged + "\r\x1b[2K";
  ASSERT_TRUE(host.client->send(
      Value{{"cmd", "start"}, {"serverId", id}, {"ephemeral", true}, {"workingDir", "relative/" + id}}));
  const auto line = host.process.line_with(" will be left in place after ");
  ASSERT_TRUE(line) << ::testing::PrintToString(host.process.lines());
  EXPECT_TRUE(line->ends_with("] relative/s1\\n" + forged + "\\r\\u001b[2K will be left in place after s1\\n" + forged +
                              "\\r\\u001b[2K stops: Vantrel did not make that folder."))
      << *line;
  for (const auto& seen : host.process.lines()) EXPECT_FALSE(seen.starts_with("[2030-")) << seen;
}

TEST(HostRequests, ALineThatNamesAFieldTwiceIsRefusedAndDoesNothing) {
  RunningHost host;
  auto other = HostClient::connect(host.socket());
  ASSERT_TRUE(other);
  EXPECT_EQ(host.status_line(*other), kEmptyStatus);  // taken in: it would hear a broadcast
  const auto refusal = [](std::string_view key, std::string_view req_id = "") {
    return fmt::format(
        R"({{"code":"descriptor_invalid","event":"error","message":"The request names the field \"{}\" more than once."{}}})",
        key, req_id.empty() ? "" : fmt::format(R"(,"reqId":"{}")", req_id));
  };
  struct Case {
    std::string_view line;
    std::string answer;
  };
  const Case cases[] = {
      // The last one would win: the host would shut down.
      {R"({"cmd":"status","cmd":"shutdown"})", refusal("cmd")},
      {R"({"cmd":"shutdown","handOff":true,"handOff":false})", refusal("handOff")},
      {R"({"cmd":"hello","protocol":1,"observer":{"a":true,"a":false}})", refusal("a")},
      {R"({"cmd":"device-unlink","x":[{"y":1,"y":2}]})", refusal("y")},
      {R"({"cmd":"start","serverId":"s1","descriptor":{"id":"fixture","id":"other"},"serverDir":"d"})", refusal("id")},
      {R"({"cmd":"stop","serverId":"a","serverId":"b"})", refusal("serverId")},
      {R"({"cmd":"console","serverId":"a","command":"list","reqId":"r1","serverId":"b"})", refusal("serverId", "r1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(host.client->send(c.line));
    EXPECT_EQ(host.client->next_line(), c.answer);
    // Nothing else happened: no worker, no broadcast, and the host still answers.
    EXPECT_EQ(host.status_line(*host.client), kEmptyStatus);
  }
  EXPECT_EQ(host.status_line(*other), kEmptyStatus);
}

TEST(HostRequests, AFloodOfBadRequestsWritesAFewLinesWithTheCountOfTheRest) {
  RunningHost host;
  constexpr std::uint64_t kEach = 50'000;
  std::string flood;
  for (std::uint64_t i = 0; i < kEach; ++i) flood += "not json\n{\"cmd\":\"no-such-command\"}\n";

  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> sent = false;
  std::thread sender([&] { sent = host.client->send_raw(flood); });
  struct Kind {
    std::string_view text;
    std::uint64_t lines = 0;
    std::uint64_t counted = 0;  // each line for itself and those it says were left out
  };
  Kind kinds[] = {{"] Ignoring invalid JSON from a client."}, {"] Ignoring a command this host does not recognize."}};
  const auto counted_all = [&] {
    return std::all_of(std::begin(kinds), std::end(kinds), [&](const Kind& k) { return k.counted >= kEach; });
  };
  // The last counts come once the flood has ended, with the host's next look round.
  while (!counted_all()) {
    const auto line = host.process.line_with("] Ignoring ");
    if (!line) {
      ADD_FAILURE() << "the counts stopped at " << kinds[0].counted << " and " << kinds[1].counted;
      host.client->shutdown_write();  // a send the host no longer reads ends
      break;
    }
    for (Kind& kind : kinds) {
      const std::size_t at = line->find(kind.text);
      if (at == std::string::npos) continue;
      ++kind.lines;
      ++kind.counted;
      const std::string_view rest = std::string_view(*line).substr(at + kind.text.size());
      constexpr std::string_view kAnd = " … and ";
      if (rest.empty()) continue;
      if (!rest.starts_with(kAnd) || !rest.ends_with(" more like it")) {
        ADD_FAILURE() << *line;
        continue;
      }
      kind.counted += std::stoull(std::string(rest.substr(kAnd.size())));
    }
  }
  sender.join();
  EXPECT_TRUE(sent);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.text);
    EXPECT_EQ(kind.counted, kEach);
    // A few a second while the flood lasted, and the last count after it.
    EXPECT_LE(kind.lines, supervisor::kLimitedLinesPerWindow * static_cast<std::uint64_t>(seconds.count() + 2));
  }
  // An honest request is still answered, to the flooding client and to another.
  EXPECT_EQ(host.status_line(*host.client), kEmptyStatus);
  auto other = HostClient::connect(host.socket());
  ASSERT_TRUE(other);
  EXPECT_EQ(host.status_line(*other), kEmptyStatus);
}

// In the loop's own thread: what a `credentials` request leaves in the shared state.
TEST(HostRequestsState, CredentialsReplaceDeviceIdAndTokens) {
  HostState state;
  auto channel = supervisor::make_unbounded_channel<HostMessage>();
  state.sender = channel.sender;
  handle_client_request(state, 1,
                        Value::parse(R"({"cmd":"credentials","deviceId":"d1","apiUrl":"https://a","userToken":""})"));
  EXPECT_EQ(host_reports::current_device_id(state.reports), "d1");
  EXPECT_EQ(host_reports::current_credentials(state.reports),
            (host_reports::ApiCredentials{"https://a", std::nullopt, std::nullopt}));
  EXPECT_TRUE(state.crash_drain_started);
  handle_client_request(state, 1, Value::parse(R"({"cmd":"credentials","apiUrl":"https://b","deviceToken":"t"})"));
  EXPECT_EQ(host_reports::current_device_id(state.reports), std::nullopt);
  EXPECT_EQ(host_reports::current_credentials(state.reports),
            (host_reports::ApiCredentials{"https://b", "t", std::nullopt}));

  // A second shutdown changes nothing but the hand-off set.
  handle_client_request(state, 1, Value::parse(R"({"cmd":"shutdown"})"));
  EXPECT_TRUE(state.stopping);
  handle_client_request(state, 1, Value::parse(R"({"cmd":"shutdown","handOff":true,"servers":["a",1,"b"]})"));
  EXPECT_TRUE(state.hand_off);
  EXPECT_EQ(state.hand_off_servers, (std::set<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace vantrel::game::host
