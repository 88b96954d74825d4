#include "core/engine/validate/descriptor.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/validate/finding_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::expect_golden;
using testing::kBindWarning;
using testing::with_hytale;

TEST(ValidateExtension, GoldenCases) {
  expect_golden({
      // Extension.
      {"extension name with a capital letter",
       R"({"extension": {"name": "Palworld", "config": 5}, "stop": {"via": "extension", "command": null},
           "platforms": {"linux-x64": {"launch": {"args": ["{extension:x}"]}}}})",
       {R"(this game names its extension "Palworld", which is not an extension name: use lowercase letters, digits )"
        R"(and dashes.)"},
       {}},
      {"extension this build does not have",
       R"({"extension": {"name": "minecraft"}, "platforms": {"linux-x64": {"launch": {"args": ["{extension:x}"]}}}})",
       {R"(this game needs a part of Vantrel called "minecraft" that this version does not have. Updating Vantrel )"
        R"(should fix it.)"},
       {}},
      {"extension settings that are not an object",
       R"({"extension": {"name": "hytale", "config": "x"}})",
       {R"(this game's settings for its "hytale" extension are not an object.)"},
       {}},
      {"Hytale extension without its settings",
       R"({"extension": {"name": "hytale"}})",
       {R"(the Hytale extension needs its "clientId".)", R"(the Hytale extension needs its "scope".)",
        R"(the Hytale extension needs its "deviceUrl".)", R"(the Hytale extension needs its "tokenUrl".)",
        R"(the Hytale extension needs its "profilesUrl".)", R"(the Hytale extension needs its "sessionUrl".)"},
       {}},
      {"Palworld's admin API published on UDP, without its password",
       R"({"extension": {"name": "palworld", "config": {}},
           "ports": [{"name": "game", "port": 8211, "expose": true}, {"name": "rest", "port": 8212, "expose": true}]})",
       {R"(the port "rest" carries this game's admin API, which its "palworld" extension reaches, and must not be )"
        R"(published to the internet.)",
        R"(the port "rest", which the "palworld" extension reaches over HTTP, has to be TCP.)"},
       {kBindWarning,
        R"(this game names the Palworld extension, whose main job is its stop, and does not stop through it (stop.via )"
        R"("extension").)",
        R"(the "palworld" extension signs in to the server with the secret "admin", and nothing in this game's launch )"
        R"(line or configuration gives that password to the game, so the server will refuse it.)"}},
      {"Palworld set up soundly",
       R"j({"extension": {"name": "palworld", "config": {"restPort": "api", "adminSecret": "rest-admin"}},
           "stop": {"via": "extension", "command": null},
           "ports": [{"name": "game", "port": 8211, "expose": true}, {"name": "api", "proto": "tcp", "port": 8212}],
           "config": [{"file": "Pal/Saved/Config/LinuxServer/PalWorldSettings.ini", "format": "ini",
                       "keys": {
                          "[/Script/Pal.PalGameWorldSettings]OptionSettings(AdminPassword)": "{secret:rest-admin}",
                                "[/Script/Pal.PalGameWorldSettings]OptionSettings(RESTAPIPort)": "{port:api}",
                                "[/Script/Pal.PalGameWorldSettings]OptionSettings(RESTAPIEnabled)": "True",
                                "[/Script/Pal.PalGameWorldSettings]OptionSettings(PublicIP)": "{bindAddress}"}}]})j",
       {},
       {}},
      {"Palworld reaching a port it does not have",
       R"({"extension": {"name": "palworld"}, "stop": {"via": "extension", "command": null},
           "platforms": {"linux-x64": {"launch": {"args": ["-admin={secret:admin}", "-bind={bindAddress}"]}}}})",
       {R"(the "palworld" extension reaches a port called "rest", which this game does not declare.)"},
       {}},

      // Extension values in launch and configuration texts.
      {"extension value without an extension",
       R"({"platforms": {"linux-x64": {"launch": {"args": ["--token={extension:sessionToken}"]}}}})",
       {R"("--token={extension:sessionToken}" uses {extension:sessionToken}, but this game names no extension to )"
        R"(supply it.)"},
       {}},
      {"Hytale values in their places",
       with_hytale(
           R"({"platforms": {"linux-x64": {"launch": {"args": [
                "--token={extension:sessionToken}", "--owner={extension:ownerUuid}"],
                                                    "env": {"IDENTITY": "{extension:identityToken}",
                        "X": "{extension:foo}"}}}},
               "config": [{"file": "auth.json", "format": "json",
                            "keys": {"identity": "{extension:identityToken}"}}], )",
           "}"),
       {R"("--token={extension:sessionToken}" puts the "hytale" extension's secret "sessionToken" on the command )"
        R"(line, where any program on this computer can read it. Pass it through the launch environment instead.)",
        R"("{extension:foo}" uses "foo" from the "hytale" extension, which does not supply it.)",
        R"("{extension:identityToken}" puts the "hytale" extension's secret "identityToken" in a configuration file, )"
        R"(which is backed up. Pass it through the launch environment instead.)"},
       {}},
  });
}

}  // namespace
}  // namespace vantrel::core::engine
