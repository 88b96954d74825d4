#include "game/client/launch_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "game/client/client_event.hpp"

namespace vantrel::game::client {
namespace {

using core::client::ClientLaunch;
using core::client::ClientMachine;
using core::client::JoinMethod;
using core::client::StoreKind;
using core::descriptor::ClientStore;
using core::descriptor::GameDescriptor;

// What `run` writes on standard output (file descriptor 1).
std::string standard_output_of(const std::function<void()>& run) {
  std::fflush(stdout);
  std::FILE* capture = std::tmpfile();
  const int saved = ::dup(1);
  ::dup2(::fileno(capture), 1);
  run();
  ::dup2(saved, 1);
  ::close(saved);
  std::string text;
  std::rewind(capture);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, capture)) > 0;) text.append(buffer, n);
  std::fclose(capture);
  return text;
}

GameDescriptor game(std::vector<ClientStore> stores, std::string name = "Some Game") {
  GameDescriptor descriptor;
  descriptor.id = "some-game";
  descriptor.name = std::move(name);
  descriptor.client.stores = std::move(stores);
  return descriptor;
}

ClientStore steam(std::uint32_t app_id) {
  ClientStore entry;
  entry.store = StoreKind::steam;
  entry.app_id = app_id;
  return entry;
}

ClientStore xbox() {
  ClientStore entry;
  entry.store = StoreKind::xbox;
  entry.package_family_name = "Vendor.Game_0123456789abc";
  entry.application_id = "Game";
  return entry;
}

TEST(LaunchStoreClient, OnThisPlatformAGameIsNeverInstalled) {
  ClientOutcome outcome;
  const std::string out =
      standard_output_of([&] { outcome = launch_store_client(game({steam(440)}), std::nullopt, 120, true); });
  EXPECT_EQ(out, R"({"event":"client-plan","plan":{"outcome":"not-installed","stores":["steam"],"pages":[)"
                 R"({"store":"steam","url":"https://store.steampowered.com/app/440/"}]}})"
                 "\n");
  ASSERT_TRUE(std::holds_alternative<client_outcome::Planned>(outcome));
  EXPECT_FALSE(has_result_line(outcome));
  EXPECT_EQ(standard_output_of([&] { (void)launch_store_client(game({steam(440)}), std::nullopt, 120, false); }), "");
}

TEST(LaunchStoreClient, APlannedStartFailsHereWithTheReason) {
  ClientMachine machine;
  machine.steam = core::client::SteamClient{.exe = "C:\\Steam\\steam.exe",
                                            .apps = {{.library = "C:\\Steam", .install_dir = "Game", .app_id = 440}}};
  machine.packages = {core::client::InstalledPackage{.family_name = "Vendor.Game_0123456789abc",
                                                     .install_location = "C:\\XboxGames\\Game",
                                                     .signature_kind = "Store",
                                                     .excluded = false,
                                                     .app_ids = {"Game"},
                                                     .apps = {}}};
  struct Case {
    std::vector<ClientStore> stores;
    std::string plan_line;
    std::string result_line;
  };
  const std::vector<Case> cases = {
      {{steam(440)},
       R"({"event":"client-plan","plan":{"outcome":"launch","store":"steam","program":{"kind":"steam","exe":"C:\\Steam\\steam.exe"},"args":["-silent","steam://rungameid/440"],"installDir":"C:\\Steam\\steamapps\\common\\Game","join":"info"}})",
       R"({"event":"client-failed","launch":{"store":"steam","program":{"kind":"steam","exe":"C:\\Steam\\steam.exe"},"args":["-silent","steam://rungameid/440"],"installDir":"C:\\Steam\\steamapps\\common\\Game","join":"info"},"message":"Starting a game from Steam or Game Pass works only on Windows."})"},
      {{xbox()},
       R"({"event":"client-plan","plan":{"outcome":"launch","store":"xbox","program":{"kind":"explorer"},"args":["shell:AppsFolder\\Vendor.Game_0123456789abc!Game"],"installDir":"C:\\XboxGames\\Game","join":"info"}})",
       R"({"event":"client-failed","launch":{"store":"xbox","program":{"kind":"explorer"},"args":["shell:AppsFolder\\Vendor.Game_0123456789abc!Game"],"installDir":"C:\\XboxGames\\Game","join":"info"},"message":"Vantrel could not find Windows' own folder to start the game from."})"},
  };
  for (const Case& c : cases) {
    const std::string out = standard_output_of([&] {
      ClientOutcome outcome = launch_store_client(game(c.stores), std::nullopt, 120, true, machine);
      ASSERT_TRUE(has_result_line(outcome));
      ASSERT_TRUE(write_client_event(outcome).has_value());
      const auto* failed = std::get_if<client_outcome::Failed>(&outcome);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(client_launch(game(c.stores), outcome), std::unexpected(failed->message));
    });
    EXPECT_EQ(out, c.plan_line + "\n" + c.result_line + "\n");
  }
}

TEST(ClientEvent, ResultLinesAndThePrettyPlan) {
  const ClientLaunch launch{.store = StoreKind::steam,
                            .program = "C:\\Steam\\steam.exe",
                            .args = {"-silent"},
                            .install_dir = "C:\\G",
                            .executable = "C:\\G\\g.exe",
                            .join = JoinMethod::url,
                            .join_refusal = "No."};
  const std::string launch_json =
      R"({"store":"steam","program":{"kind":"steam","exe":"C:\\Steam\\steam.exe"},"args":["-silent"],"installDir":"C:\\G","executable":"C:\\G\\g.exe","join":"url","joinRefusal":"No."})";
  EXPECT_EQ(client_event_line(client_outcome::Started{launch, 4321}),
            R"({"event":"client-started","launch":)" + launch_json + R"(,"pid":4321})");
  EXPECT_EQ(client_event_line(client_outcome::NotStarted{launch}),
            R"({"event":"client-not-started","launch":)" + launch_json + "}");

  const core::client::ClientPlan plan = core::client::client_plan::NotInstalled{
      .stores = {StoreKind::steam}, .pages = {{StoreKind::steam, "https://store.steampowered.com/app/440/"}}};
  EXPECT_EQ(write_client_plan_pretty(plan),
            "{\n"
            "  \"outcome\": \"not-installed\",\n"
            "  \"stores\": [\n"
            "    \"steam\"\n"
            "  ],\n"
            "  \"pages\": [\n"
            "    {\n"
            "      \"store\": \"steam\",\n"
            "      \"url\": \"https://store.steampowered.com/app/440/\"\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(write_client_plan_pretty(core::client::client_plan::NoStores{}), "{\n  \"outcome\": \"no-stores\"\n}");
}

TEST(ClientLaunch, SentencesForAPerson) {
  using core::client::client_plan::AlreadyRunning;
  using core::client::client_plan::NoStores;
  using core::client::client_plan::NotInstalled;
  ClientLaunch launch;
  launch.store = StoreKind::xbox;
  launch.install_dir = "C:\\G";
  launch.join_refusal = "Join from the game.";
  struct Case {
    GameDescriptor game;
    ClientOutcome outcome;
    std::string error;
  };
  const std::vector<Case> cases = {
      {game({}), client_outcome::Planned{NotInstalled{.stores = {StoreKind::steam, StoreKind::xbox}, .pages = {}}},
       "Some Game isn't installed from steam or xbox."},
      {game({}), client_outcome::Planned{NoStores{}}, "Vantrel can't start Some Game for you."},
      {game({}, ""), client_outcome::Planned{NoStores{}}, "Vantrel can't start some-game for you."},
      {game({}), client_outcome::Planned{AlreadyRunning{.store = StoreKind::steam, .pid = 77, .install_dir = "C:\\G"}},
       "Some Game is already running (process 77, from C:\\G). If you can't see it, close it in Task Manager and try "
       "again."},
      {game({}, ""), client_outcome::NotStarted{launch},
       "some-game didn't appear in time. Xbox may still be starting it."},
      {game({}), client_outcome::Failed{launch, "Nope."}, "Nope."},
  };
  for (const Case& c : cases) {
    const std::string out =
        standard_output_of([&] { EXPECT_EQ(client_launch(c.game, c.outcome), std::unexpected(c.error)); });
    EXPECT_EQ(out, "") << c.error;
  }
  const std::string started = standard_output_of([&] {
    EXPECT_TRUE(client_launch(game({}), client_outcome::Started{launch, 4321}).has_value());
  });
  EXPECT_EQ(started, "Some Game started (process 4321) from Xbox.\nJoin from the game.\n");
  EXPECT_EQ(store_display_name(StoreKind::other), "the store");
}

}  // namespace
}  // namespace vantrel::game::client
