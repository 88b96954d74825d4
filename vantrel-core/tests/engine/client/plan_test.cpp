#include "core/engine/client/plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/write.hpp"

namespace vantrel::core::client {
namespace {

using descriptor::Client;
using descriptor::ClientStore;
using Lines = std::vector<std::string>;

constexpr std::string_view kNoPort =
    "Vantrel does not have a public port for this server yet. Wait for it to finish starting, then try again.";

ClientStore steam_entry(std::optional<std::uint32_t> app_id, JoinMethod join = JoinMethod::info,
                        StoreKind kind = StoreKind::steam) {
  ClientStore entry;
  entry.store = kind;
  entry.app_id = app_id;
  entry.join = join;
  return entry;
}

ClientStore xbox_entry(std::string family, std::optional<std::string> store_id = "9NBLGGH4R315") {
  ClientStore entry;
  entry.store = StoreKind::xbox;
  entry.package_family_name = std::move(family);
  entry.application_id = "Game";
  entry.store_id = std::move(store_id);
  return entry;
}

Client client_of(std::vector<ClientStore> stores, std::optional<std::string> join_url = std::nullopt,
                 std::optional<Lines> join_args = std::nullopt) {
  Client client;
  client.stores = std::move(stores);
  client.join_url = std::move(join_url);
  client.join_args = std::move(join_args);
  return client;
}

ClientLaunch steam_launch(Lines args, JoinMethod join, std::optional<std::string> refusal) {
  ClientLaunch launch;
  launch.store = StoreKind::steam;
  launch.program = "C:\\Program Files (x86)\\Steam\\steam.exe";
  launch.args = std::move(args);
  launch.install_dir = "D:\\Steam\\steamapps\\common\\Team Fortress 2";
  launch.join = join;
  launch.join_refusal = std::move(refusal);
  return launch;
}

// A Windows computer with Steam (app 440 in D:\Steam) and the Microsoft Store copy.
ClientMachine both_installed() {
  ClientMachine machine;
  machine.steam = SteamClient{.exe = "C:/Program Files (x86)/Steam/steam.exe",
                              .apps = {{.library = "D:\\Steam", .install_dir = "Team Fortress 2", .app_id = 440}}};
  machine.packages = {InstalledPackage{.family_name = "Vendor.Game_0123456789abc",
                                       .install_location = "C:\\XboxGames\\Game",
                                       .signature_kind = "Store",
                                       .excluded = false,
                                       .app_ids = {"Game"},
                                       .apps = {{"Game", "bin/game.exe"}}}};
  return machine;
}

std::string plan_json(const ClientPlan& plan) { return json::write_compact(client_plan_node(plan)); }

TEST(PlanClientLaunch, NoUsableStoreEntry) {
  const std::vector<Client> clients = {
      Client{},
      client_of({steam_entry(440, JoinMethod::info, StoreKind::other)}),
      client_of({steam_entry(0), xbox_entry("ab_0123456789abc")}),
      client_of({steam_entry(std::nullopt)}),
  };
  for (const Client& client : clients) {
    const ClientPlan plan = plan_client_launch(client, both_installed(), std::nullopt);
    EXPECT_EQ(plan, ClientPlan(client_plan::NoStores{}));
    EXPECT_EQ(plan_json(plan), R"({"outcome":"no-stores"})");
  }
}

TEST(PlanClientLaunch, NotInstalledListsTheStoresAndTheirPages) {
  const Client both = client_of({xbox_entry("Vendor.Game_0123456789abc"), steam_entry(440)});
  EXPECT_EQ(plan_json(plan_client_launch(both, ClientMachine{}, std::nullopt)),
            R"({"outcome":"not-installed","stores":["steam","xbox"],"pages":[)"
            R"({"store":"steam","url":"https://store.steampowered.com/app/440/"},)"
            R"({"store":"xbox","url":"https://apps.microsoft.com/detail/9NBLGGH4R315"}]})");
  for (const std::optional<std::string>& store_id :
       {std::optional<std::string>(), std::optional<std::string>("9NBLGGH4R31")}) {
    const Client steam_page_only = client_of(
        {steam_entry(440), xbox_entry("Vendor.Game_0123456789abc", store_id), xbox_entry("Other.Game_0123456789abc")});
    EXPECT_EQ(plan_json(plan_client_launch(steam_page_only, ClientMachine{}, std::nullopt)),
              R"({"outcome":"not-installed","stores":["steam","xbox"],"pages":[)"
              R"({"store":"steam","url":"https://store.steampowered.com/app/440/"}]})");
  }
  // A Steam client path that is not one, or an app Steam does not have, is not installed.
  ClientMachine odd = both_installed();
  odd.steam->exe = "Steam\\steam.exe";
  EXPECT_TRUE(std::holds_alternative<client_plan::NotInstalled>(
      plan_client_launch(client_of({steam_entry(440)}), odd, std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<client_plan::NotInstalled>(
      plan_client_launch(client_of({steam_entry(441)}), both_installed(), std::nullopt)));
}

TEST(PlanClientLaunch, SteamLaunchesJoinByArgumentsOrLink) {
  const LinkRecord link{.host = "play.example.net", .forward_ports = {{"game", 34567}}};
  struct Case {
    std::string_view name;
    Client client;
    std::optional<LinkRecord> link;
    Lines args;
    JoinMethod join;
    std::optional<std::string> refusal;
  };
  const Lines plain = {"-silent", "steam://rungameid/440"};
  const Lines join_args = {"+connect", "{host}:{port:game}"};
  const std::vector<Case> cases = {
      {"args", client_of({steam_entry(440, JoinMethod::args)}, std::nullopt, join_args), link,
       Lines{"-silent", "-applaunch", "440", "+connect", "play.example.net:34567"}, JoinMethod::args, std::nullopt},
      {"args without a link", client_of({steam_entry(440, JoinMethod::args)}, std::nullopt, join_args), std::nullopt,
       plain, JoinMethod::info, std::string(kNoPort)},
      {"args not given", client_of({steam_entry(440, JoinMethod::args)}), link, plain, JoinMethod::info,
       "This game does not provide a way to join from Vantrel."},
      {"args on a missing port", client_of({steam_entry(440, JoinMethod::args)}, std::nullopt, Lines{"{port:query}"}),
       link, plain, JoinMethod::info, std::string(kNoPort)},
      {"url", client_of({steam_entry(440, JoinMethod::url)}, "steam://connect/{host}:{port:game}"), link,
       Lines{"-silent", "steam://connect/play.example.net:34567"}, JoinMethod::url, std::nullopt},
      {"url of another scheme", client_of({steam_entry(440, JoinMethod::url)}, "https://x/"), link, plain,
       JoinMethod::info,
       "Vantrel could not open this game's join link. Copy the address and join from the game instead."},
      {"info", client_of({steam_entry(440)}, "steam://connect/{host}"), link, plain, JoinMethod::info, std::nullopt},
  };
  for (const Case& c : cases) {
    const ClientPlan plan = plan_client_launch(c.client, both_installed(), c.link);
    ASSERT_TRUE(std::holds_alternative<client_plan::Launch>(plan)) << c.name;
    EXPECT_EQ(std::get<client_plan::Launch>(plan).launch, steam_launch(c.args, c.join, c.refusal)) << c.name;
  }
  EXPECT_EQ(
      plan_json(plan_client_launch(cases[1].client, both_installed(), std::nullopt)),
      R"({"outcome":"launch","store":"steam","program":{"kind":"steam","exe":"C:\\Program Files (x86)\\Steam\\steam.exe"},)"
      R"("args":["-silent","steam://rungameid/440"],"installDir":"D:\\Steam\\steamapps\\common\\Team Fortress 2",)"
      R"("join":"info","joinRefusal":"Vantrel does not have a public port for this server yet. Wait for it to finish starting, then try again."})");
}

TEST(PlanClientLaunch, TheMicrosoftStoreCopyStartsThroughTheShell) {
  const Client client = client_of({xbox_entry("vendor.game_0123456789abc", std::nullopt)}, "steam://connect/{host}");
  const ClientPlan plan = plan_client_launch(client, both_installed(), std::nullopt);
  EXPECT_EQ(plan_json(plan),
            R"({"outcome":"launch","store":"xbox","program":{"kind":"explorer"},)"
            R"("args":["shell:AppsFolder\\vendor.game_0123456789abc!Game"],"installDir":"C:\\XboxGames\\Game",)"
            R"("executable":"C:\\XboxGames\\Game\\bin\\game.exe","join":"info"})");
}

TEST(PlanClientLaunch, ACopyAlreadyRunningIsNotStartedAgain) {
  const Client both = client_of({steam_entry(440), xbox_entry("Vendor.Game_0123456789abc")});
  ClientMachine machine = both_installed();
  machine.processes = {{"C:\\Games\\Game2\\game.exe", 5}, {"\\\\?\\C:\\XBOXGAMES\\GAME\\bin\\game.exe", 77}};
  const ClientPlan running = plan_client_launch(both, machine, std::nullopt);
  EXPECT_EQ(running, ClientPlan(client_plan::AlreadyRunning{
                         .store = StoreKind::xbox, .pid = 77, .install_dir = "C:\\XboxGames\\Game"}));
  EXPECT_EQ(plan_json(running),
            R"({"outcome":"already-running","store":"xbox","pid":77,"installDir":"C:\\XboxGames\\Game"})");

  machine.processes.pop_back();
  const ClientPlan launch = plan_client_launch(both, machine, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<client_plan::Launch>(launch));
  EXPECT_EQ(std::get<client_plan::Launch>(launch).launch.store, StoreKind::steam);
}

TEST(ListStoreApps, ThisPlatformHasNoStoreCopies) {
  EXPECT_EQ(list_store_apps({steam_entry(440), xbox_entry("Vendor.Game_0123456789abc")}), ClientMachine{});
}

}  // namespace
}  // namespace vantrel::core::client
