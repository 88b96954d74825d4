// The Hytale watcher: its console sign-in as a table of lines, the end of the game session
// against the fake vendor, and one whole run of the fixture game server standing in for a
// Hytale server that signs itself in through its console.
#include "game/extensions/hytale/hytale_watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/engine/extensions/hytale_settings.hpp"
#include "game/extensions/registry.hpp"
#include "support/child_lines.hpp"
#include "support/event_collector.hpp"
#include "support/fake_hytale_vendor.hpp"
#include "support/free_port.hpp"
#include "support/server_job_harness.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::extensions::hytale {
namespace {

namespace ev = protocol::event;
using core::json::Value;

const Value kConsoleSignIn = {{"needed", "Server is not signed in"},
                              {"command", "echo Visit https://sign.vendor.test/d?u=1 code ABCD-EFGH"},
                              {"url", "sign.vendor.test/d"},
                              {"code", "code "},
                              {"done", "Sign-in complete"}};

WatchAction link(std::string url, std::optional<std::string> code) {
  return watch_action::ShowSignIn{.expires_in_secs = std::nullopt,
                                  .url = std::move(url),
                                  .code = std::move(code),
                                  .purpose = protocol::SignInPurpose::server};
}

TEST(HytaleWatchLine, TheServersOwnSignInFromNeededToDone) {
  HytaleWatcher watcher("https://vendor.test/session", "s1",
                        console_sign_in_of(Value{{"consoleSignIn", kConsoleSignIn}}));
  const std::vector<WatchAction> asked = {
      watch_action::HostLine{"Hytale says this server is not signed in; asking it to sign in."},
      watch_action::ConsoleCommand{"echo Visit https://sign.vendor.test/d?u=1 code ABCD-EFGH"}};
  const WatchAction done = watch_action::SignedIn{protocol::SignInPurpose::server};
  struct Step {
    const char* line;
    std::vector<WatchAction> actions;
  };
  const std::vector<Step> steps{
      {"Sign-in complete", {}},  // while idle
      {"[INFO] Server is not signed in", asked},
      {"[INFO] Server is not signed in", {}},  // already asked
      {"Visit https://sign.vendor.test/d?u=1 code ABCD-EFGH", {link("https://sign.vendor.test/d?u=1", "ABCD-EFGH")}},
      {"Visit https://sign.vendor.test/d?u=1 code ABCD-EFGH", {}},
      {"Visit https://sign.vendor.test/d?u=1 code WXYZ", {link("https://sign.vendor.test/d?u=1", "WXYZ")}},
      {"enter code WXYZ", {}},
      {"or open https://sign.vendor.test/d", {}},  // the last link already begins with it
      {"Sign-in complete", {done}},
      {"Server is not signed in", asked},
      {"code EARLY", {}},
      {"or open https://evil.test/sign.vendor.test/d?u=2", {}},  // not on the sign-in site
      {"open http://sign.vendor.test/d?u=2", {}},
      {"open https://sign.vendor.test/d?u=2", {link("https://sign.vendor.test/d?u=2", "EARLY")}},
      {"open https://accounts.sign.vendor.test/d?u=3", {link("https://accounts.sign.vendor.test/d?u=3", "EARLY")}},
      {"Sign-in complete", {done}},
  };
  for (const Step& step : steps) EXPECT_EQ(hytale_watch_line(watcher, step.line), step.actions) << step.line;
  EXPECT_TRUE(hytale_watch_idle(watcher, true).empty());

  HytaleWatcher without("https://vendor.test/session", "s1", console_sign_in_of(Value{{"consoleSignIn", nullptr}}));
  EXPECT_FALSE(without.console_sign_in.has_value());
  EXPECT_TRUE(hytale_watch_line(without, "Server is not signed in").empty());
}

class HytaleSessionEnd : public ::testing::Test {
 protected:
  testing::FakeHytaleVendor vendor;
  testing::EventCollector events;

  void end(std::string resource) {
    HytaleWatcher watcher(std::move(resource), "s1", std::nullopt);
    const ExtensionContext context{
        .store_folder = {},
        .purpose = "hytale",
        .server_record_path = {},
        .vendor_hosts = core::extensions::hytale_vendor_hosts(vendor.settings()),
        .spec = extension_by_name("hytale"),
        .config = vendor.settings(),
        .descriptor = {},
        .server_id = "srv-h",
        .stop = std::make_shared<std::atomic<bool>>(false),
        .sink = events.sink(),
        .open_prompt = nullptr,
    };
    watcher.on_server_stopped(context, false);
  }
};

TEST_F(HytaleSessionEnd, EndsTheSessionWithItsToken) {
  end("https://vendor.test/session//");
  const auto ended = vendor.calls_to("/session");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].method, "DELETE");
  EXPECT_EQ(ended[0].authorization, "Bearer s1");
  EXPECT_TRUE(events.events().empty());
}

TEST_F(HytaleSessionEnd, AFailedEndIsSaidOnceAndNotRetried) {
  vendor.set_session_end(500);
  end("https://vendor.test/session");
  end("https://elsewhere.example.com/session");  // refused before anything is sent
  EXPECT_EQ(vendor.calls_to("/session").size(), 1u);
  const auto said = events.events();
  ASSERT_EQ(said.size(), 2u);
  for (const auto& event : said) {
    EXPECT_EQ(event,
              protocol::Event(host_tagged_message(
                  "srv-h", "Vantrel could not end this server's Hytale session; it ends on its own within the hour.")));
  }
}

// The fixture game server plays a Hytale server that is not signed in: it prints the
// "needed" line, and its sign-in command (an echo) prints a link and a code.
TEST(HytaleRun, AServerSigningItselfInThroughItsConsole) {
  testing::FakeHytaleVendor vendor;
  vendor.answer_tokens("a1", "r1");
  test::TempDir dir;
  testing::install_fixture_runtime(dir / "runtimes", "fixture");
  testing::FixtureGame game;
  game.port = test::free_loopback_port();
  game.args = {"--print-env",  "HYTALE_SESSION",
               "--line",       "owner {extension:ownerUuid}",
               "--line",       "[INFO] Server is not signed in",
               "--ready-line", "Server ready"};
  Value descriptor = testing::fixture_game_descriptor(game);
  descriptor["platforms"]["linux-x64"]["launch"]["env"] = {{"HYTALE_SESSION", "{extension:sessionToken}"}};
  descriptor["extension"] = {{"name", "hytale"}, {"config", vendor.settings(kConsoleSignIn)}};

  protocol::command::Start start;
  start.server_id = "srv-h";
  start.server_dir = (dir / "server").string();
  start.runtime_root = (dir / "runtimes").string();
  start.server_name = "Hytale Test";
  start.secrets["adminPassword"] = "pw-1234";
  start.licence_accepted = true;
  start.runtime_fetched = true;
  testing::JobRun run(testing::admitted_descriptor(descriptor), start);
  run.start();
  ASSERT_TRUE(run.wait_for<ev::ServerStarted>());
  auto console_signed_in = [&run] { return testing::events_of<ev::SignIn>(run.events()).size() == 2; };
  ASSERT_TRUE(test::eventually(console_signed_in));
  ASSERT_TRUE(run.send_console("echo Sign-in complete"));
  ASSERT_TRUE(test::eventually([&run] { return testing::events_of<ev::SignedIn>(run.events()).size() == 2; }));
  run.request_stop();
  run.finish();

  const auto events = run.events();
  const auto links = testing::events_of<ev::SignIn>(events);
  EXPECT_EQ(links[0].url, "https://accounts.vendor.test/device?code=ABCD-EFGH");
  EXPECT_EQ(links[1], (ev::SignIn{.server_id = "srv-h",
                                  .purpose = protocol::SignInPurpose::server,
                                  .url = "https://sign.vendor.test/d?u=1",
                                  .code = "ABCD-EFGH",
                                  .expires_in_secs = std::nullopt}));
  std::vector<std::string> lines;
  for (const auto& log : testing::events_of<ev::ServerLog>(events)) lines.push_back(log.line);
  auto shown = [&lines](std::string_view line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  EXPECT_TRUE(shown("env HYTALE_SESSION=[redacted]"));
  EXPECT_TRUE(shown("owner u1"));
  EXPECT_TRUE(shown("Hytale says this server is not signed in; asking it to sign in."));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Visit https://sign.vendor.test/d?u=1 code ABCD-EFGH"), 1)
      << "the sign-in command is typed once";
  EXPECT_EQ(testing::event_tags(events).back(), "server-stopped");

  const auto ended = vendor.calls_to("/session");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].method, "DELETE");
  EXPECT_EQ(ended[0].authorization, "Bearer s1");
}

}  // namespace
}  // namespace vantrel::game::extensions::hytale
