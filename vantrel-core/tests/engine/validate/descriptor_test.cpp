#include "core/engine/validate/descriptor.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/descriptor_cases.hpp"

namespace vantrel::core::engine {
namespace {

using testing::game_with;
using Lines = std::vector<std::string>;

const std::string kBindWarning =
    "this game has an administrative console or API and nothing in its launch "
    "line says which address to bind it "
    "to, so the game will choose \u2014 and most choose every network "
    "interface. Pass {bindAddress} where this game "
    "takes a bind address.";
const std::string kAppBug = " This is a bug in Vantrel rather than something you can fix.";

// Settings of the Hytale extension that pass its own checks.
constexpr std::string_view kHytaleConfig =
    R"({"clientId": "hytale-server", "scope": "openid", "deviceUrl": "https://oauth.example.com/device",
        "tokenUrl": "https://oauth.example.com/token", "profilesUrl": "https://account.example.com/profiles",
        "sessionUrl": "https://sessions.example.com/session"})";

std::string with_hytale(std::string_view before, std::string_view after = "") {
  return std::string(before) + R"("extension": {"name": "hytale", "config": )" + std::string(kHytaleConfig) + "}" +
         std::string(after);
}

// One descriptor in, the exact ordered findings out. Each case changes the sound game
// by a merge patch, so every finding listed comes from that change.
struct Golden {
  std::string name;
  std::string patch;
  Lines problems;
  Lines warnings;
};

const std::vector<Golden>& golden_cases() {
  static const std::vector<Golden> cases = {
      // Schema, identity and platforms.
      {"newer schema",
       R"({"schema": 1})",
       {"this game's descriptor is written for a newer version of Vantrel "
        "(it says schema 1, this build reads 0)."},
       {}},
      {"id with several bad characters gives one finding",
       R"({"id": "My_Game"})",
       {R"("My_Game" is not a usable game id: only lower-case letters, digits and hyphens.)"},
       {}},
      {"empty id and name",
       R"({"id": "", "name": ""})",
       {"this game's descriptor has no id.", "this game's descriptor has no name to show a player."},
       {}},
      {"no hosts",
       R"({"hosts": []})",
       {"this game's descriptor does not say which computers can host it.",
        "this game describes how to run on linux-x64 but does not list it "
        "as a computer it supports. One of the two "
        "is out of date."},
       {}},
      {"host without a platform",
       R"({"hosts": ["linux-x64", "win32-x64"]})",
       {"this game says it runs on win32-x64 but does not say how to "
        "install or start it there."},
       {}},
      {"accent of five digits",
       R"({"catalog": {"accent": "#CD412"}})",
       {R"("#CD412" is not a colour Vantrel can show; it has to look like #CD412B.)"},
       {}},
      {"accent in lower case passes", R"({"catalog": {"accent": "#cd412b"}})", {}, {}},

      // Licence.
      {"licence without a name, its one document elsewhere",
       R"({"licence": {"name": "", "url": "https://example.com/terms",
                       "documents": [{"name": "EULA", "url": "https://example.com/eula"}]}})",
       {"this game has terms to accept but does not say what they are "
        "called or where to read them.",
        "this game's terms list several documents, but the single link it "
        "summarises them with is not one of them."},
       {}},
      {"licence document without a name, acceptance file outside",
       R"({"licence": {"name": "Terms", "url": "https://example.com/terms",
                       "documents": [{"name": "", "url": "https://example.com/terms"}],
                       "acceptVia": {"file": "/eula.txt", "contents": "eula=true"}}})",
       {"one of the documents in this game's terms does not say what it is "
        "called or where to read it.",
        R"(the file this game wants its acceptance written to is given as "/eula.txt", and it has to be inside the )"
        R"(server's own folder.)"},
       {}},
      {"acceptance file without a name",
       R"({"licence": {"name": "Terms", "url": "https://example.com/terms", "acceptVia": {"file": "", "contents": )"
       R"("x"}}})",
       {"the file this game wants its acceptance written to has no name."},
       {}},

      // Settings.
      {"setting without a key is judged no further",
       R"({"settings": [{"key": "", "min": 10, "max": 5, "options": [1]}], "platforms": {"linux-x64": {"launch": )"
       R"({"args": []}}}})",
       {"one of this game's settings has no key."},
       {}},
      {"setting declared twice, without a label",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"}, {"key": "slots", "type": "int"}]})",
       {R"(this game declares the setting "slots" more than once.)"},
       {R"(the setting "slots" has no label, so a player will see its key.)"}},
      {"text setting with impossible bounds",
       R"({"settings": [{"key": "slots", "label": "Slots", "min": 10, "max": 5}]})",
       {R"(the setting "slots" allows 10 at the least and 5 at the most, which is impossible.)"},
       {R"(the setting "slots" is not a number, so its smallest and largest values are ignored.)"}},
      {"whole-number setting with number choices",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots", "options": [1, 2, "3"]}]})",
       {R"(the setting "slots" offers a fixed set of choices, which only a text setting can do. Declare it as text )"
        R"(and write its choices as text.)",
        R"(the setting "slots" offers 1 as one of its choices, and every choice has to be text.)"},
       {}},
      {"number default outside both bounds",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots", "default": 70, "min": 1, "max": 64}]})",
       {R"(the setting "slots" defaults to 70, which is outside the 1 to 64 it allows.)"},
       {}},
      {"number default above the only bound",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots", "default": 70, "min": null, "max": 64}]})",
       {R"(the setting "slots" has a default that every start would refuse: Slots has to be 64 or less; you asked for )"
        R"(70.)" +
        kAppBug},
       {}},
      {"number default below the only bound",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots", "default": 0, "min": 1, "max": null}]})",
       {R"(the setting "slots" has a default that every start would refuse: Slots has to be 1 or more; you asked for )"
        R"(0.)" +
        kAppBug},
       {}},
      {"fractional default of a whole-number setting",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots", "default": 8.0}]})",
       {R"(the setting "slots" has a default that every start would refuse: Slots has to be a whole number; you gave )"
        R"("8.0".)" +
        kAppBug},
       {}},
      {"yes-or-no setting with an unreadable default",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"}, {"key": "pvp", "type": "bool", "label": )"
       R"("PvP", "default": "maybe"}]})",
       {R"(the setting "pvp" has a default that every start would refuse: PvP is a yes-or-no setting; you gave )"
        R"("maybe".)" +
        kAppBug},
       {}},
      {"default with another placeholder than the server name",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"}, {"key": "name", "label": "Name", )"
       R"("default": "{serverName} {setting:size}"}]})",
       {R"(the setting "name" defaults to {setting:size}, and a setting's default may only use {serverName}.)"},
       {}},
      {"default the template reader refuses",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"}, {"key": "name", "label": "Name", )"
       R"("default": "{oops}"}]})",
       {R"(the setting "name" has a default Vantrel cannot read: this game's descriptor uses "{oops}" in "{oops}", )"
        R"(which is not a placeholder Vantrel knows. The file is part of the app, so this is a bug in Vantrel rather )"
        R"(than something you can fix.)"},
       {}},
      {"text default that is not one of the choices",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"}, {"key": "mode", "label": "Mode", )"
       R"("options": ["a", "b"], "default": "c"}]})",
       {R"(the setting "mode" defaults to something that is not one of the choices it offers.)"},
       {}},
      {"text default a player could not give",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"}, {"key": "motd", "label": "Message", )"
       R"("default": "-x"}]})",
       {R"(the setting "motd" has a default that Vantrel would refuse from a player: "motd" cannot start with +, - or )"
        R"(/. Choose something else and try again.)"},
       {}},
      {"server name as the default of a setting with choices",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"}, {"key": "world", "label": "World", )"
       R"("options": ["{serverName}"], "default": "{serverName}"}]})",
       {R"(the setting "world" has a default that every start would refuse: World has to be one of {serverName}; you )"
        R"(chose My server.)" +
        kAppBug},
       {}},
      {"server name in a text default passes",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots", "default": "12"}, {"key": "name", "label": )"
       R"("Name", "default": "{serverName} world"}]})",
       {},
       {}},

      // Ports.
      {"ports twice, without a number, without a name",
       R"({"ports": [{"name": "game", "port": 7777, "expose": true}, {"name": "game", "port": 0}, {"name": ""}]})",
       {R"(this game declares the port "game" twice.)", R"(the port "game" has no number, so nothing can reach it.)",
        "one of this game's ports has no name."},
       {}},

      // Readiness.
      {"no ready marker, no time limit",
       R"({"ready": {"marker": "", "timeoutMs": 0}})",
       {"this game's descriptor does not say what its server prints when "
        "it has finished starting, so Vantrel would "
        "never know it was up."},
       {"this game does not say how long its server may take to start; "
        "Vantrel will allow fifteen minutes."}},

      // Console.
      {"RCON console without its connection",
       R"({"console": {"via": "rcon"}})",
       {"this game's console is RCON, but the descriptor does not say "
        "which port or password to use."},
       {kBindWarning}},
      {"RCON on a published UDP port without a password",
       R"({"console": {"via": "rcon", "rcon": {"port": "game", "secret": ""}}})",
       {R"(the port "game" carries this game's administrative console and must not be published to the internet.)",
        "this game's console is RCON but the descriptor names no password "
        "for it."},
       {R"(the port "game" carries RCON, which is normally TCP.)", kBindWarning}},
      {"RCON on an undeclared port, bind address in the environment",
       R"({"console": {"via": "rcon", "rcon": {"port": "rcon", "secret": "admin"}},
           "platforms": {"linux-x64": {"launch": {"env": {"BIND": "{bindAddress}"}}}}})",
       {R"(this game's console uses a port called "rcon", which it does not declare.)"},
       {}},
      {"bind address only in a text the template reader refuses",
       R"({"console": {"via": "rcon", "rcon": {"port": "admin", "secret": "admin"}},
           "ports": [{"name": "game", "port": 7777, "expose": true}, {"name": "admin", "proto": "tcp", "port": 25575}],
           "platforms": {"linux-x64": {"launch": {"env": {"BIND": "{bindAddress}{nope}"}}}}})",
       {R"(this game's descriptor uses "{nope}" in "{bindAddress}{nope}", which is not a placeholder Vantrel knows. )"
        R"(The file is part of the app, so this is a bug in Vantrel rather than something you can fix.)"},
       {kBindWarning}},
      {"RCON described but not used",
       R"({"console": {"via": "stdin", "rcon": {"port": "game", "secret": "admin"}}})",
       {},
       {"this game describes an RCON connection it does not use."}},

      // Stop.
      {"console stop without a command and without a console",
       R"({"stop": {"command": "", "graceMs": 0}, "console": {"via": "none"}})",
       {"this game is stopped through its console but the descriptor does "
        "not say what to send.",
        "this game is stopped through its console and has no console."},
       {"this game does not say how long its server may take to shut down; "
        "Vantrel will allow thirty seconds before "
        "insisting."}},
      {"stop by interrupting",
       R"({"stop": {"via": "interrupt", "command": null}})",
       {},
       {"this game is stopped by interrupting it, which on Windows needs a "
        "runner with the stop-interrupt feature and "
        "works only for a console program; a windowed server cannot be "
        "interrupted, and a save may be lost on "
        "shutdown."}},
      {"stop by an extension it does not name",
       R"({"stop": {"via": "extension", "command": null}})",
       {"this game is stopped by its extension, but names no extension."},
       {}},
      {"stop by an extension that cannot stop",
       with_hytale(R"({"stop": {"via": "extension", "command": null}, )", "}"),
       {R"(this game is stopped by its "hytale" extension, which cannot stop a server.)"},
       {}},

      // Platform rules run at their place in the order.
      {"Java out of range and never run",
       R"({"requires": {"java": {"major": 7}}})",
       {"Java 7 is not a version Vantrel can supply; this game has to ask "
        "for Java 8 to 99.",
        "this game asks the host for Java but never runs it "
        "(launch.program)."},
       {}},
      {"flag in front of a setting it does not name",
       R"({"settings": [{"key": "slots", "type": "int", "label": "Slots", "default": 8}],
           "platforms": {"linux-x64": {"launch": {"args": ["-p", "{setting:slots}", "-x", "{port:game}"]}}}})",
       {},
       {R"(on linux-x64 this game runs "-p" in front of "{setting:slots}", so when that setting is not set Vantrel )"
        R"(leaves out both of them. If "-p" is a flag in its own right rather than the one "slots" belongs to, give )"
        R"("slots" its own flag or a default so it is never unset.)"}},
      {"Steam download without its app",
       R"({"platforms": {"linux-x64": {"runtime": {"source": "steamcmd", "url": null, "sha256": null, "extract": )"
       R"(null, "appId": 0}}}})",
       {"this game's linux-x64 download comes from Steam and does not say "
        "which app to install (runtime.appId)."},
       {}},
      {"download source this build does not know",
       R"({"platforms": {"linux-x64": {"runtime": {"source": "torrent"}}}})",
       {"this game's linux-x64 download comes in a way this version of "
        "Vantrel does not know about. Updating Vantrel "
        "should fix it."},
       {}},

      // Configuration files.
      {"configuration file outside, with an undeclared setting",
       R"({"config": [{"file": "../server.properties", "keys": {"motd": "{setting:motd}", "port": "{port:game}"}}]})",
       {R"(a configuration file is given as "../server.properties", which points outside the server's own folder.)",
        R"("{setting:motd}" uses a setting called "motd" that this game does not declare.)"},
       {}},
      {"JSON keys that are values and groups at once",
       R"({"config": [{"file": "settings.json", "format": "json", "keys": {"a": "1", "a.b": "2", "a.b.c": "3", )"
       R"("x..y": "4"}}]})",
       {R"("x..y" in settings.json is not a setting path: parts are separated by single dots.)",
        R"(settings.json sets both "a" and "a.b", so "a" would have to be a value and a group of values at once.)",
        R"(settings.json sets both "a" and "a.b.c", so "a" would have to be a value and a group of values at once.)",
        R"(settings.json sets both "a.b" and "a.b.c", so "a.b" would have to be a value and a group of values at )"
        R"(once.)"},
       {}},
      {"INI keys spelled twice, whole and by member, and one without a "
       "section",
       R"j({"config": [{"file": "Game.ini", "format": "ini", "keys": {"[S]K": "1", "[s]k": "2", "[S]K(M)": "3", "K": )j"
       R"j("4"}}]})j",
       {R"j("K" in Game.ini is not an INI setting: write "[Section]Key", or "[Section]Key(Member)" for one member of )j"
        R"j(a struct.)j",
        R"(Game.ini sets "[s]k" more than once, spelled differently.)",
        R"(Game.ini sets "[s]k" both whole and member by member, so it would have to be a value and a group of values )"
        R"(at once.)"},
       {}},
      {"TOML configuration file",
       R"({"config": [{"file": "config.toml", "format": "toml", "keys": {"a": "{setting:nope}"}}]})",
       {R"("{setting:nope}" uses a setting called "nope" that this game does not declare.)",
        "this runner supports JSON, INI and properties configuration "
        "files. This game's format needs an engine "
        "extension."},
       {}},
      {"configuration file without a name",
       R"({"config": [{"file": "", "format": "xml", "keys": {}}]})",
       {"one of this game's configuration files has no name.",
        "this runner supports JSON, INI and properties configuration "
        "files. This game's format needs an engine "
        "extension."},
       {}},

      // Saves.
      {"no saved games",
       R"({"saves": {"paths": []}})",
       {},
       {"this game does not say where it keeps saved games, so nothing of "
        "it will be backed up."}},
      {"saved game outside the server folder",
       R"({"saves": {"paths": ["world", "/saves"]}})",
       {R"(a saved game is given as "/saves", and it has to be inside the server's own folder.)"},
       {}},
      {"save mounts unsafe, overlapping and covering the program",
       R"({"platforms": {"linux-x64": {"launch": {"cwdBase": "runtime"}}},
           "saves": {"mounts": [{"runtime": "../up", "server": "con"}, {"runtime": "Saved", "server": "data"},
                                {"runtime": "saved/World", "server": "other"}, {"runtime": "bin", "server": "bin"},
                                {"runtime": ".", "server": "dot"}]}})",
       {"save mount 0 has an unsafe runtime path; use a fixed relative "
        "directory without traversal or Windows aliases.",
        "save mount 0 has an unsafe server path; use a fixed relative "
        "directory without traversal or Windows aliases.",
        "save mount directories must not overlap or alias each other.",
        "a save mount must not cover the game executable or its runtime "
        "working directory.",
        "save mount 4 has an unsafe runtime path; use a fixed relative "
        "directory without traversal or Windows aliases.",
        "a save mount must not cover the game executable or its runtime "
        "working directory."},
       {}},
      {"save mount overlapping two earlier ones",
       R"({"saves": {"mounts": [{"runtime": "saves", "server": "a"}, {"runtime": "logs", "server": "A/b"},
                                {"runtime": "Saves/x", "server": "a/b/c"}, {"runtime": "other", "server": "b"}]}})",
       {"save mount directories must not overlap or alias each other.",
        "save mount directories must not overlap or alias each other."},
       {}},
      {"shared runtime folder without save mounts",
       R"({"platforms": {"linux-x64": {"launch": {"cwdBase": "runtime", "cwd": "bin"}}}})",
       {},
       {"the linux-x64 working directory is the shared runtime and has no "
        "save mounts; prove that an absolute "
        "data-path argument keeps every save under serverDir."}},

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

      // Player count.
      {"A2S without a UDP port",
       R"({"observe": {"players": "a2s", "presence": null}, "ports": [{"name": "game", "proto": "tcp", "port": 7777, )"
       R"("expose": true}]})",
       {},
       {"this game is queried over A2S, which needs a UDP port, and it "
        "declares none."}},
      {"players over RCON without RCON and without a command",
       R"({"observe": {"players": "rcon", "presence": null}})",
       {"this game counts its players over RCON but its console is not "
        "RCON.",
        "this game counts its players over RCON but the descriptor does "
        "not say what to ask."},
       {}},
      {"players from the log without the lines",
       R"({"observe": {"presence": {"leave": ""}}})",
       {"this game counts its players from its log but the descriptor does "
        "not say which lines mean someone joined "
        "or left."},
       {}},
      {"no player count", R"({"observe": {"players": "none"}})", {}, {"this game reports no player count."}},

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
  };
  return cases;
}

TEST(ValidateDescriptor, SoundGameHasNoFindings) {
  DescriptorReport report = validate_descriptor(game_with("{}"));
  EXPECT_EQ(report.problems, Lines{});
  EXPECT_EQ(report.warnings, Lines{});
}

TEST(ValidateDescriptor, GoldenCases) {
  for (const Golden& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    DescriptorReport report = validate_descriptor(game_with(c.patch));
    EXPECT_EQ(report.problems, c.problems);
    EXPECT_EQ(report.warnings, c.warnings);
  }
}

// A placeholder that a user's own game.json gets wrong is named with the field that holds
// it, wherever the rules read a template; the same descriptor as the app's own keeps the
// sentence that blames the app.
TEST(ValidateDescriptor, AUsersUnknownPlaceholderIsNamedWithItsField) {
  struct Case {
    std::string patch;
    std::string name;   // between the braces
    std::string field;  // where it sits in game.json
    std::string text;   // the whole text that holds it
    std::string before = {};
  };
  const std::vector<Case> cases = {
      {R"({"platforms": {"linux-x64": {"launch": {"args": ["--slots", "{setting:slots}", "--name={servername}"]}}}})",
       "servername", "platforms.linux-x64.launch.args[2]", "--name={servername}"},
      {R"({"platforms": {"linux-x64": {"launch": {"env": {"A": "1", "GAME_HOME": "{serverdir}/home"}}}}})", "serverdir",
       "platforms.linux-x64.launch.env.GAME_HOME", "{serverdir}/home"},
      {R"({"config": [{"file": "a.properties", "format": "properties", "keys": {"motd": "hi"}},
                      {"file": "s.json", "format": "json", "keys": {"net.bind": "{bindaddress}"}}]})",
       "bindaddress", R"(config[1].keys["net.bind"])", "{bindaddress}"},
      {R"({"settings": [{"key": "slots", "type": "int", "label": "Slots"},
                        {"key": "name", "label": "Name", "default": "{ServerName}"}]})",
       "ServerName", "settings[1].default", "{ServerName}",
       R"(the setting "name" has a default Vantrel cannot read: )"},
      {R"({"client": {"joinUrl": "https://play.example.com/{Host}:{port:game}"}})", "Host", "client.joinUrl",
       "https://play.example.com/{Host}:{port:game}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const descriptor::GameDescriptor game = game_with(c.patch);
    EXPECT_EQ(validate_descriptor(game, DescriptorAuthor::user).problems,
              Lines{c.before + "this game's descriptor uses \"{" + c.name + "}\" in " + c.field + " (\"" + c.text +
                    "\"), which is not a placeholder Vantrel knows. Correct it there to one that it knows "
                    "({setting:KEY}, {port:NAME}, {secret:NAME}, {extension:NAME}, {serverName}, {serverDir}, "
                    "{runtimeDir}, {bindAddress}, {host}); a \"{\" meant as text is written \"{{\"."});
    EXPECT_EQ(validate_descriptor(game).problems,
              Lines{c.before + "this game's descriptor uses \"{" + c.name + "}\" in \"" + c.text +
                    "\", which is not a placeholder Vantrel knows. The file is part of the app, so this is a bug in "
                    "Vantrel rather than something you can fix."});
  }
}

// Findings of different steps come in step order, whatever the order of the keys.
TEST(ValidateDescriptor, StepsReportInTheirOrder) {
  DescriptorReport report = validate_descriptor(game_with(R"({
    "observe": {"players": "none"},
    "saves": {"paths": []},
    "ready": {"timeoutMs": 0},
    "settings": [{"key": "slots", "type": "int"}],
    "schema": 2,
    "ports": [{"name": "game", "port": 0, "expose": true}]})"));
  EXPECT_EQ(report.problems, (Lines{"this game's descriptor is written for a newer version of Vantrel "
                                    "(it says schema 2, this build "
                                    "reads 0).",
                                    R"(the port "game" has no number, so nothing can reach it.)"}));
  EXPECT_EQ(report.warnings, (Lines{R"(the setting "slots" has no label, so a player will see its key.)",
                                    "this game does not say how long its server may take to start; "
                                    "Vantrel will allow fifteen minutes.",
                                    "this game does not say where it keeps saved games, so nothing of it "
                                    "will be backed up.",
                                    "this game reports no player count."}));
}

std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(VANTREL_TEST_DATA) + "/descriptors/" + name + ".json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ValidateDescriptor, EveryFixtureHasNoProblem) {
  for (const char* name : {"direct", "steamcmd", "vendor", "tool", "bootstrap", "java", "direct-array",
                           "steamcmd-array", "vendor-array", "tool-array", "bootstrap-array", "java-array"}) {
    SCOPED_TRACE(name);
    auto value = json::parse_value(fixture_text(name));
    ASSERT_TRUE(value.has_value()) << value.error().text();
    auto descriptor = descriptor::deserialize_game_descriptor(std::move(*value));
    ASSERT_TRUE(descriptor.has_value()) << descriptor.error().message;
    DescriptorReport report = validate_descriptor(*descriptor);
    EXPECT_EQ(report.problems, Lines{});
  }
}

TEST(ValidateDescriptor, LaunchAndConfigTextsInKeyOrder) {
  descriptor::GameDescriptor game = game_with(R"({
    "hosts": ["linux-x64", "linux-arm64"],
    "platforms": {
      "linux-x64": {"launch": {"args": ["x1", "x2"], "env": {"B": "xb", "A": "xa"}}},
      "linux-arm64": {"runtime": {"source": "direct"}, "launch": {"exe": "s", "args": ["a1"], "env": {"Z": "az"}}}},
    "config": [{"file": "one.properties", "keys": {"b": "1b", "a": "1a"}},
               {"file": "two.properties", "keys": {"k": "2k"}}]})");
  EXPECT_EQ(launch_and_config_texts(game), (Lines{"a1", "az", "x1", "x2", "xa", "xb", "1a", "1b", "2k"}));
}

TEST(ValidateDescriptor, LocalAccessOfTheNamedExtension) {
  using extensions::LocalAccess;
  EXPECT_EQ(descriptor_local_access(game_with("{}")), LocalAccess{});
  EXPECT_EQ(descriptor_local_access(game_with(R"({"extension": {"name": "palworld"}})")),
            (LocalAccess{{"rest"}, {"admin"}}));
  EXPECT_EQ(descriptor_local_access(
                game_with(R"({"extension": {"name": "palworld", "config": {"restPort": "api", "adminSecret": 5}}})")),
            (LocalAccess{{"api"}, {"admin"}}));
  EXPECT_EQ(descriptor_local_access(game_with(R"({"extension": {"name": "palworld", "config": [1]}})")), LocalAccess{});
  EXPECT_EQ(descriptor_local_access(game_with(R"({"extension": {"name": "Palworld"}})")), LocalAccess{});
  EXPECT_EQ(descriptor_local_access(game_with(R"({"extension": {"name": "hytale"}})")), LocalAccess{});
}

}  // namespace
}  // namespace vantrel::core::engine
