#include "core/engine/validate/descriptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_golden;

TEST(ValidateClient, GoldenCases) {
  expect_golden({
      // Client.
      {"join address with a setting and a password",
       R"({"client": {"joinUrl": "steam://connect/{host}:{port:game}/{setting:slots}/{secret:rcon}"}})",
       {R"("steam://connect/{host}:{port:game}/{setting:slots}/{secret:rcon}" is shown to players and cannot depend )"
        R"(on a setting.)",
        R"(this game's join address contains its "rcon" password, which would publish it to everyone who can see the )"
        R"(server.)"},
       {}},
      {"join hint with a placeholder and a line break",
       R"({"client": {"joinHint": "Join {host}\nnow"}})",
       {"client.joinHint is one plain sentence of at most 200 characters: "
        "no line breaks and no placeholders, since "
        "nothing fills them."},
       {}},
      {"store entries",
       R"({"client": {"stores": [
           {"store": "epic"},
           {"store": "steam", "appId": 0, "storeId": "9NBLGGH4R315"},
           {"store": "steam", "appId": 105600},
           {"store": "xbox", "packageFamilyName": "bad", "applicationId": "1App", "appId": 5,
             "storeId": "abc", "join": "url"},
           {"store": "xbox", "packageFamilyName": "Vendor.Game_8wekyb3d8bbwe", "applicationId": "App.Main",
             "join": "args"}]}})",
       {"client.stores[1] is Steam and needs the game's appId.",
        "client.stores[1] is Steam; packageFamilyName, applicationId and "
        "storeId belong to an xbox entry.",
        "client.stores[2] lists the same store twice; give each store one "
        "entry.",
        "client.stores[3] is Xbox and needs the package's "
        "packageFamilyName, <Name>_<publisher hash>, as "
        "Get-AppxPackage shows it.",
        "client.stores[3] is Xbox and needs the applicationId from the "
        "package's manifest: a letter, then letters, "
        "digits and dots.",
        "client.stores[3] is Xbox; appId belongs to a steam entry.",
        "client.stores[3] has a storeId that is not a Microsoft Store "
        "product id: twelve upper-case letters and "
        "digits, the StoreId in MicrosoftGame.config.",
        R"(client.stores[3] joins by link, and Xbox has no connect link; use join "info".)",
        "client.stores[3] joins by link, and this game has no "
        "client.joinUrl to open.",
        "client.stores[4] lists the same store twice; give each store one "
        "entry.",
        R"(client.stores[4] joins by launch arguments, and a Game Pass launch takes none; use join "info".)",
        "client.stores[4] joins by launch arguments, and this game has no "
        "client.joinArgs."},
       {"client.stores[0] names a store this build does not know, so Play "
        "skips it."}},
      {"seventeen join arguments",
       R"({"client": {"joinArgs": ["-a", "-b", "-c", "-d", "-e", "-f", "-g", "-h", "-i", "-j", "-k", "-l", "-m", )"
       R"("-n", "-o", "-p", "{host}"]}})",
       {"client.joinArgs has 1 to 16 elements"},
       {}},
      {"join argument that is a bare word",
       R"({"client": {"joinArgs": ["+connect", "connect"]}})",
       {R"(client.joinArgs element "connect" is not a flag, {host}, {port:<name>} or the two joined by ':')"},
       {}},
      {"join arguments with an undeclared and an unpublished port",
       R"({"client": {"joinArgs": ["+connect", "{host}:{port:query}", "{port:hidden}", "{port:game}"]},
           "ports": [{"name": "game", "port": 7777, "expose": true}, {"name": "hidden", "port": 7778}]})",
       {R"(client.joinArgs uses a port called "query" that this game does not declare.)",
        R"(client.joinArgs uses the "hidden" port, which players cannot reach: it is not exposed.)"},
       {}},
  });
}

}  // namespace
}  // namespace vantrel::core::engine
