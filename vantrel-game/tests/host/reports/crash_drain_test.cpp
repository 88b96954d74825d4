// The crash drain of a real host: crash files planted in its crash folder, the product's
// web service played by a local fixture.
#include "game/host/reports/crash_drain.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "supervisor/errors/stashed.hpp"
#include "support/host_client.hpp"
#include "support/host_process.hpp"
#include "support/http_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host_reports {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using test::FixtureReply;
using test::FixtureRequest;

std::string stash_file_text(std::string message) {
  supervisor::errors::Stashed stashed;
  stashed.occurrence.kind = "error";
  stashed.occurrence.message = std::move(message);
  stashed.occurrence.at_ms = 1'700'000'000'000;
  return supervisor::errors::write_stashed(stashed);
}

class HostCrashDrain : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path crashes() const { return dir / "h" / "crashes" / "app-errors"; }

  void plant_three() const {
    fs::create_directories(crashes());
    // Two faults of their own (different frames), so the throttle holds neither.
    test::write_file(crashes() / "panic-1700000001.txt",
                     "first fault (at src/a.cpp:1)\n\nbacktrace:\n   0: vantrel::host::first_fault\n");
    test::write_file(crashes() / "panic-1700000002.txt",
                     "second fault (at src/b.cpp:2)\n\nbacktrace:\n   0: vantrel::host::second_fault\n");
    test::write_file(crashes() / "stash-1700000003000000000-0.json", stash_file_text("a stored error"));
  }

  [[nodiscard]] std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(crashes())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A host in the folder that gets `credentials` with the fixture's address.
  test::HostProcess host_with_credentials(const std::optional<std::string>& device_token) {
    auto host = test::HostProcess::start(dir / "h", {}, {{"NO_PROXY", "127.0.0.1"}, {"no_proxy", "127.0.0.1"}});
    EXPECT_TRUE(host.wait_listening());
    auto client = test::HostClient::connect(dir / "h" / "host.sock");
    EXPECT_TRUE(client);
    Value credentials{{"cmd", "credentials"}, {"deviceId", "D"}, {"apiUrl", service.url("")}, {"userToken", "U"}};
    if (device_token) credentials["deviceToken"] = *device_token;
    client->send(credentials);
    return host;
  }

  void reply_with(int status, std::string body) {
    service.route("/api/app-error/",
                  [status, body](const FixtureRequest&) { return FixtureReply::text(status, body); });
  }

  // Waits for `count` lines holding `text`.
  static void expect_lines(test::HostProcess& host, std::string_view text, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) EXPECT_TRUE(host.line_with(text)) << text << " #" << i;
  }

  test::TempDir dir;
  test::HttpFixture service;
};

TEST_F(HostCrashDrain, StoredCrashesAreSentAndRemoved) {
  plant_three();
  reply_with(201, "");
  auto host = host_with_credentials("device-token");
  expect_lines(host, "] Reported a crash of the host.", 3);
  const auto seen = service.requests_to("/api/app-error/");
  ASSERT_EQ(seen.size(), 3u);
  std::vector<std::string> messages;
  for (const auto& request : seen) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("authorization"), "Bearer device-token");
    const auto body = Value::parse(request.body);
    messages.push_back(body["message"]);
    EXPECT_EQ(body["device"], "D");
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"first fault (at src/a.cpp:1)", "second fault (at src/b.cpp:2)",
                                                "a stored error"}));
  EXPECT_TRUE(test::eventually([&] { return files().empty(); }));
}

TEST_F(HostCrashDrain, ReportsThatCannotGoNowWaitForTheNextHost) {
  plant_three();
  reply_with(503, "busy");
  {
    auto host = host_with_credentials("device-token");
    expect_lines(host, "] Could not report a crash of the host: HTTP 503: busy", 3);
    (void)host.stop(SIGTERM);
  }
  EXPECT_EQ(files().size(), 3u);

  // Without a device token nothing is sent and nothing is lost.
  {
    auto host = host_with_credentials(std::nullopt);
    expect_lines(host, "] Could not report a crash of the host: no credential to sign it with", 3);
    (void)host.stop(SIGTERM);
  }
  EXPECT_EQ(files().size(), 3u);
  EXPECT_EQ(service.requests().size(), 3u);

  // The next host that reaches the service delivers them.
  reply_with(201, "");
  auto host = host_with_credentials("device-token");
  expect_lines(host, "] Reported a crash of the host.", 3);
  EXPECT_EQ(service.requests().size(), 6u);
  EXPECT_TRUE(test::eventually([&] { return files().empty(); }));
}

TEST_F(HostCrashDrain, RefusedUnreadableAndAgedFilesGo) {
  fs::create_directories(crashes());
  test::write_file(crashes() / "panic-1700000001.txt", "refused fault (at src/a.cpp:1)");
  test::write_file(crashes() / "stash-1700000002000000000-0.json", "{\"not\": \"a record\"}");
  test::write_file(crashes() / "stash-1700000003000000000-1.json", stash_file_text("a stored error"));
  test::write_file(crashes() / "panic-1600000000.txt", "aged fault (at src/c.cpp:3)");
  fs::last_write_time(crashes() / "panic-1600000000.txt",
                      fs::file_time_type::clock::now() - std::chrono::hours(8 * 24));
  service.route("/api/app-error/", [](const FixtureRequest& request) {
    if (request.body.find("refused fault") != std::string::npos) return FixtureReply::text(400, "bad report");
    return FixtureReply::text(201, "");
  });
  auto host = host_with_credentials("device-token");
  EXPECT_TRUE(host.line_with("] Could not report a crash of the host: HTTP 400: bad report"));
  EXPECT_TRUE(host.line_with("] Reported a crash of the host."));
  const auto seen = service.requests_to("/api/app-error/");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[1].body.find("a stored error"), std::string::npos);
  for (const auto& request : seen) EXPECT_EQ(request.body.find("aged fault"), std::string::npos);
  EXPECT_TRUE(test::eventually([&] { return files().empty(); }));
}

}  // namespace
}  // namespace vantrel::game::host_reports
