#include "core/descriptor/game_descriptor.hpp"

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "descriptor/reading.hpp"

namespace vantrel::core::descriptor {
namespace {

using testing::compact;
using testing::parsed;
using testing::read_descriptor;

std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(VANTREL_TEST_DATA) + "/descriptors/" + name + ".json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

GameDescriptor read_fixture(const std::string& name) {
  auto read = read_descriptor(fixture_text(name));
  EXPECT_TRUE(read.has_value()) << name << ": " << (read ? "" : read.error().message);
  return read ? *read : GameDescriptor{};
}

// Every fixture reads, its array form reads as the same descriptor, and what the writer
// gives back reads as the same descriptor again.
TEST(GameDescriptor, FixturesReadAlikeInObjectAndArrayForm) {
  for (const char* source : {"direct", "steamcmd", "vendor", "tool", "bootstrap", "java"}) {
    SCOPED_TRACE(source);
    GameDescriptor object_form = read_fixture(source);
    GameDescriptor array_form = read_fixture(std::string(source) + "-array");
    EXPECT_FALSE(object_form.id.empty());
    EXPECT_TRUE(object_form == array_form) << compact(object_form) << "\n" << compact(array_form);

    auto again = read_descriptor(compact(object_form));
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_TRUE(*again == object_form) << compact(*again);
  }
}

TEST(GameDescriptor, DirectFixtureValues) {
  GameDescriptor d = read_fixture("direct");
  EXPECT_EQ(d.name, "Terraria");
  EXPECT_EQ(d.hosts, (std::vector<std::string>{"linux-x64", "win32-x64"}));
  ASSERT_EQ(d.platforms.size(), 2u);
  EXPECT_EQ(d.platforms.begin()->first, "linux-x64");
  const Runtime& runtime = d.platforms.at("linux-x64").runtime;
  EXPECT_EQ(runtime.source, RuntimeSource::direct);
  EXPECT_EQ(runtime.extract, ExtractKind::zip);
  EXPECT_EQ(runtime.strip_components, 1u);
  EXPECT_EQ(runtime.size, 28547011u);
  EXPECT_EQ(runtime.sha256->size(), 64u);
  EXPECT_FALSE(runtime.app_id.has_value());
  const Launch& launch = d.platforms.at("linux-x64").launch;
  EXPECT_EQ(launch.exe, "Linux/TerrariaServer.bin.x86_64");
  EXPECT_EQ(launch.cwd, "Linux");
  EXPECT_EQ(launch.cwd_base, CwdBase::runtime);
  EXPECT_EQ(launch.args.at(1), "{port:game}");
  EXPECT_FALSE(launch.program.has_value());
  ASSERT_EQ(d.settings.size(), 7u);
  EXPECT_EQ(d.settings[1].type, SettingType::string);
  EXPECT_TRUE(d.settings[1].options.at(2) == json::Box(parsed(R"("3")")));
  EXPECT_EQ(d.settings[1].option_labels.at("3"), "Large");
  EXPECT_TRUE(d.settings[4].default_.is_null());
  EXPECT_TRUE(d.settings[4].secret);
  EXPECT_EQ(d.settings[5].type, SettingType::string);
  EXPECT_EQ(d.settings[6].show_when.at("difficulty"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(d.requires_.cpu_cores, 2u);
  EXPECT_FALSE(d.requires_.java.has_value());
  EXPECT_EQ(d.ports.at(0).proto, PortProto::tcp);
  EXPECT_EQ(d.ports.at(0).port, 7777);
  EXPECT_EQ(d.config.at(0).keys.begin()->first, "maxplayers");  // byte order, not file order
  EXPECT_EQ(d.stop.command, "exit");
  EXPECT_EQ(d.observe.players, PlayerCount::log_regex);
  EXPECT_EQ(d.observe.presence->leave, " has left.");
  EXPECT_EQ(d.client.stores.at(0).store, StoreKind::steam);
  EXPECT_EQ(d.client.stores.at(0).app_id, 105600u);
  EXPECT_FALSE(d.licence.has_value());
  EXPECT_FALSE(d.extension.has_value());
  EXPECT_TRUE(d.limits == json::Box(parsed(R"({"maxPlayers":255})")));
}

TEST(GameDescriptor, SteamcmdFixtureValues) {
  GameDescriptor d = read_fixture("steamcmd");
  const Runtime& linux = d.platforms.at("linux-x64").runtime;
  EXPECT_EQ(linux.source, RuntimeSource::steamcmd);
  EXPECT_EQ(linux.app_id, 2394010u);
  EXPECT_EQ(linux.build_id, "17643051");
  EXPECT_EQ(linux.size_mb, 6200u);
  EXPECT_FALSE(linux.url.has_value());
  EXPECT_EQ(d.platforms.at("win32-x64").runtime.source, RuntimeSource::steamcmd);  // one-key object form
  EXPECT_EQ(d.settings.at(6).type, SettingType::bool_);                            // one-key object form
  EXPECT_EQ(d.console.via, ConsoleVia::rcon);
  EXPECT_EQ(d.console.rcon, (Rcon{RconProtocol::source, "rcon", "admin"}));
  EXPECT_EQ(d.stop.via, StopVia::extension);
  EXPECT_FALSE(d.stop.command.has_value());
  ASSERT_EQ(d.ports.size(), 4u);
  EXPECT_EQ(d.ports[1].service, "game");
  EXPECT_FALSE(d.ports[2].expose);
  EXPECT_EQ(d.config.at(0).format, ConfigFormat::ini);
  EXPECT_EQ(d.config.at(0).keys.size(), 12u);
  EXPECT_EQ(d.saves.mounts, (std::vector<Mount>{{"Pal/Saved", "Saved"}}));
  EXPECT_EQ(d.observe.players, PlayerCount::rcon);
  EXPECT_EQ(d.observe.players_command, "ShowPlayers");
  EXPECT_EQ(d.observe.ping, PingMethod::a2s);
  EXPECT_EQ(d.client.stores.at(1).store, StoreKind::xbox);
  EXPECT_EQ(d.client.stores.at(1).application_id, "AppPalworldShipping");
  ASSERT_TRUE(d.extension.has_value());
  EXPECT_EQ(d.extension->name, "palworld");
  EXPECT_TRUE(d.extension->config.get().at("shutdownWait") == parsed("10"));
}

TEST(GameDescriptor, VendorFixtureValues) {
  GameDescriptor d = read_fixture("vendor");
  const Runtime& runtime = d.platforms.at("linux-x64").runtime;
  EXPECT_EQ(runtime.source, RuntimeSource::vendor);
  EXPECT_EQ(runtime.version_setting, "version");
  EXPECT_NE(runtime.url->find("{version}"), std::string::npos);
  EXPECT_FALSE(runtime.sha256.has_value());
  EXPECT_EQ(d.platforms.at("linux-x64").launch.env.at("LD_LIBRARY_PATH"), "{runtimeDir}");
  ASSERT_TRUE(d.licence.has_value());
  EXPECT_EQ(d.licence->documents.size(), 2u);
  EXPECT_FALSE(d.licence->accept_via.has_value());
  EXPECT_EQ(d.client.join_url, "minecraft://?addExternalServer=Vantrel|{host}:{port:game}");
  EXPECT_EQ(d.client.stores.at(0).join, JoinMethod::info);
  EXPECT_EQ(d.ports.at(1).proto, PortProto::udp);
  EXPECT_EQ(d.config.at(0).format, ConfigFormat::properties);  // left out
  EXPECT_EQ(d.settings.at(0).options_from, "bedrock-versions");
  EXPECT_TRUE(d.settings.at(2).default_.is_null());
  EXPECT_TRUE(d.mods.supported);
  EXPECT_TRUE(d.limits.is_null());
}

TEST(GameDescriptor, ToolFixtureValues) {
  GameDescriptor d = read_fixture("tool");
  EXPECT_EQ(d.platforms.begin()->first, "linux-arm64");
  const Runtime& runtime = d.platforms.at("linux-x64").runtime;
  EXPECT_EQ(runtime.source, RuntimeSource::tool);
  ASSERT_TRUE(runtime.tool.has_value());
  EXPECT_EQ(runtime.tool->exe, "hytale-downloader-linux-amd64");
  EXPECT_EQ(runtime.tool->extract, ExtractKind::zip);
  EXPECT_EQ(runtime.args.at(1), "{output}/game.zip");
  EXPECT_EQ(runtime.version_args.at(0), "-print-version");
  EXPECT_EQ(runtime.sign_in, (SignIn{"oauth.accounts.hytale.com/oauth2/device/verify", "Authorization code:"}));
  EXPECT_EQ(d.platforms.at("linux-x64").launch.program, HostProgram::java);  // one-key object form
  EXPECT_EQ(d.platforms.at("linux-arm64").launch.program, HostProgram::java);
  EXPECT_TRUE(d.platforms.at("linux-x64").launch.exe.empty());
  EXPECT_EQ(d.requires_.java, JavaRequirement{25});
  EXPECT_EQ(d.catalog.listed, false);
  EXPECT_EQ(d.config.at(0).format, ConfigFormat::json);
  EXPECT_EQ(d.extension->name, "hytale");
  EXPECT_TRUE(d.limits.get().at("ratio") == parsed("0.75"));
}

TEST(GameDescriptor, BootstrapFixtureValues) {
  GameDescriptor d = read_fixture("bootstrap");
  const Runtime& runtime = d.platforms.at("linux-x64").runtime;
  EXPECT_EQ(runtime.source, RuntimeSource::bootstrap);
  ASSERT_TRUE(runtime.bootstrap.has_value());
  const Bootstrap& b = *runtime.bootstrap;
  EXPECT_EQ(b.signed_in, "Signed in as");
  EXPECT_EQ(b.expires, "Code expires in ");
  EXPECT_EQ(b.produces.size(), 3u);
  EXPECT_TRUE(b.keep.empty());
  EXPECT_EQ(b.seed.begin()->first, "accepted-terms.txt");
  EXPECT_EQ(b.seed.at("installer.properties"), "channel=release\ntelemetry=false\n");
  EXPECT_EQ(d.licence->accept_via,
            (AcceptVia{"config/licence-accepted.txt", "I accept the Emberfall Server Licence.\n"}));
  EXPECT_EQ(d.client.join_args, (std::vector<std::string>{"-connect", "{host}:{port:game}"}));
  EXPECT_EQ(d.client.stores.at(0).join, JoinMethod::args);
  EXPECT_EQ(d.console.via, ConsoleVia::none);
  EXPECT_EQ(d.stop.via, StopVia::interrupt);
  EXPECT_FALSE(d.stop.command.has_value());
  EXPECT_EQ(d.ports.at(1), (Port{"admin", PortProto::tcp, 27601, false, std::nullopt}));
  EXPECT_FALSE(d.catalog.listed.has_value());
  EXPECT_EQ(d.ready.timeout_ms, 0u);
  EXPECT_EQ(d.requires_.java, JavaRequirement{21});
}

TEST(GameDescriptor, JavaFixtureValues) {
  GameDescriptor d = read_fixture("java");
  ASSERT_EQ(d.platforms.size(), 3u);
  for (const auto& [key, platform] : d.platforms) {
    EXPECT_EQ(platform.launch.program, HostProgram::java) << key;
    EXPECT_TRUE(platform.launch.exe.empty());
    EXPECT_EQ(platform.launch.args.back(), "nogui");
  }
  EXPECT_EQ(d.requires_.java, JavaRequirement{21});
  EXPECT_EQ(d.licence->accept_via, (AcceptVia{"eula.txt", "eula=true\n"}));
  EXPECT_EQ(d.console.rcon->protocol, RconProtocol::minecraft);
  EXPECT_EQ(d.observe.presence, (Presence{" joined the game", " left the game"}));
  EXPECT_FALSE(d.settings.at(8).min.has_value());
  EXPECT_EQ(d.settings.at(6).min, 1024);
  EXPECT_EQ(d.ready.marker, "Done (");
}

// The shape rules every record follows, with the reader's exact texts.
TEST(GameDescriptor, ShapeErrors) {
  const std::string deep_limits = "{\"limits\":" + std::string(126, '[') + std::string(126, ']') + "}";
  const testing::ReadCase<GameDescriptor> cases[] = {
      // The root.
      {R"("game")", R"(invalid type: string "game", expected struct GameDescriptor)"},
      {"null", "invalid type: null, expected struct GameDescriptor"},
      {"7", "invalid type: integer `7`, expected struct GameDescriptor"},
      {"true", "invalid type: boolean `true`, expected struct GameDescriptor"},
      {"[0,\"\",\"\",[],{},null,{},[],{},{},{},{},{},[],[],{},{},{},null,null]", "",
       [](const GameDescriptor& d) { return d == GameDescriptor{}; }},
      {"[0,\"\",\"\",[],{},null,{},[],{},{},{},{},{},[],[],{},{},{},null,null,1]",
       "invalid length 21, expected fewer elements in array"},
      {R"([1, "x"])", "", [](const GameDescriptor& d) { return d.schema == 1 && d.id == "x" && d.name.empty(); }},
      // Whole numbers of 32 bits.
      {R"({"schema": 4294967295})", "", [](const GameDescriptor& d) { return d.schema == 4294967295u; }},
      {R"({"schema": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"schema": 1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"schema": 1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"schema": -0})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"schema": 18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {R"({"schema": "0"})", R"(invalid type: string "0", expected u32)"},
      {R"({"schema": null})", "invalid type: null, expected u32"},
      // Texts and lists: null is not absence for a key with a default.
      {R"({"id": null})", "invalid type: null, expected a string"},
      {R"({"id": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"name": "a\"b\\c\n"})", "", [](const GameDescriptor& d) { return d.name == "a\"b\\c\n"; }},
      {R"({"name": ["x"]})", "invalid type: sequence, expected a string"},
      {R"({"hosts": null})", "invalid type: null, expected a sequence"},
      {R"({"hosts": "linux-x64"})", R"(invalid type: string "linux-x64", expected a sequence)"},
      {R"({"hosts": ["linux-x64", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"settings": null})", "invalid type: null, expected a sequence"},
      {R"({"ports": {}})", "invalid type: map, expected a sequence"},
      {R"({"config": null})", "invalid type: null, expected a sequence"},
      {R"({"platforms": null})", "invalid type: null, expected a map"},
      {R"({"platforms": []})", "invalid type: sequence, expected a map"},
      {R"({"platforms": {"linux-x64": 1}})", "invalid type: integer `1`, expected struct Platform"},
      // Records: null only where the record is optional.
      {R"({"licence": null, "extension": null})", "",
       [](const GameDescriptor& d) { return !d.licence && !d.extension; }},
      {R"({"catalog": null})", "invalid type: null, expected struct Catalog"},
      {R"({"client": null})", "invalid type: null, expected struct Client"},
      {R"({"requires": null})", "invalid type: null, expected struct Requires"},
      {R"({"ready": null})", "invalid type: null, expected struct Ready"},
      {R"({"console": "stdin"})", R"(invalid type: string "stdin", expected struct Console)"},
      {R"({"stop": 1.5})", "invalid type: floating point `1.5`, expected struct Stop"},
      {R"({"saves": null})", "invalid type: null, expected struct Saves"},
      {R"({"observe": false})", "invalid type: boolean `false`, expected struct Observe"},
      {R"({"mods": null})", "invalid type: null, expected struct Mods"},
      {R"({"extension": 3})", "invalid type: integer `3`, expected struct Extension"},
      {R"({"licence": "EULA"})", R"(invalid type: string "EULA", expected struct Licence)"},
      {R"({"mods": {"supported": "yes"}})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"mods": []})", "", [](const GameDescriptor& d) { return !d.mods.supported; }},
      {R"({"mods": [true]})", "", [](const GameDescriptor& d) { return d.mods.supported; }},
      {R"({"mods": [true, 1]})", "invalid length 2, expected fewer elements in array"},
      {R"({"extension": {"name": "hytale"}})", "",
       [](const GameDescriptor& d) {
         return d.extension && d.extension->name == "hytale" && d.extension->config.is_null();
       }},
      // Keys match exactly; keys a record does not have are skipped whatever they hold.
      {R"({"Name": "x", "NAME": "y", "unknown": {"deep": [1, null, {"z": -0}]}})", "",
       [](const GameDescriptor& d) { return d == GameDescriptor{}; }},
      // Free values are held unchanged, kinds included, to the deepest nesting the parse allows.
      {R"({"limits": {"a": [1, 1.0, -1, "x", null, true, {}]}})", "",
       [](const GameDescriptor& d) { return d.limits == json::Box(parsed(R"({"a":[1,1.0,-1,"x",null,true,{}]})")); }},
      {deep_limits, "", [](const GameDescriptor& d) { return d.limits.get().is_array(); }},
      // Keys are visited in ascending byte order: the first failing key in that order is reported.
      {R"({"schema": "x", "catalog": 1})", "invalid type: integer `1`, expected struct Catalog"},
      {R"({"ports": 1, "platforms": 1})", "invalid type: integer `1`, expected a map"},
      {R"({"name": 1, "Name": 2, "id": 3})", "invalid type: integer `3`, expected a string"},
      // Enumerations: a name, or an object of one key whose value is null.
      {R"({"console": {"via": "rcon"}})", "",
       [](const GameDescriptor& d) { return d.console.via == ConsoleVia::rcon; }},
      {R"({"console": {"via": {"rcon": null}}})", "",
       [](const GameDescriptor& d) { return d.console.via == ConsoleVia::rcon; }},
      {R"({"console": {"via": "RCON"}})", "unknown variant `RCON`, expected one of `stdin`, `rcon`, `none`"},
      {R"({"ports": [{"proto": "TCP"}]})", "unknown variant `TCP`, expected `tcp` or `udp`"},
      {R"({"console": {"via": {}}})", "invalid value: map, expected map with a single key"},
      {R"({"console": {"via": {"rcon": null, "none": null}}})", "invalid value: map, expected map with a single key"},
      {R"({"console": {"via": {"rcon": 1}}})", "invalid type: integer `1`, expected unit"},
      {R"({"console": {"via": {"RCON": 1}}})", "unknown variant `RCON`, expected one of `stdin`, `rcon`, `none`"},
      {R"({"console": {"via": 1}})", "invalid type: integer `1`, expected string or map"},
      {R"({"console": {"via": null}})", "invalid type: null, expected string or map"},
      {R"({"console": {"via": ["rcon"]}})", "invalid type: sequence, expected string or map"},
      // Enumerations with a catch-all read any other name as that member.
      {R"({"platforms": {"linux-x64": {"runtime": {"source": "itch"}, "launch": {"program": "python"}}}})", "",
       [](const GameDescriptor& d) {
         const Platform& p = d.platforms.at("linux-x64");
         return p.runtime.source == RuntimeSource::other && p.launch.program == HostProgram::other;
       }},
      {R"({"client": {"stores": [{"store": {"epic": null}, "join": "Info"}]}})", "",
       [](const GameDescriptor& d) {
         return d.client.stores.at(0).store == StoreKind::other && d.client.stores.at(0).join == JoinMethod::info;
       }},
      {R"({"client": {"stores": [{"store": {"epic": 1}}]}})", "invalid type: integer `1`, expected unit"},
      {R"({"client": {"stores": [{"store": {}}]}})", "invalid value: map, expected map with a single key"},
      {R"({"client": {"stores": [{"join": null}]}})", "invalid type: null, expected string or map"},
      // Required keys: present keys read first, then the first missing one in declaration order.
      {R"({"licence": {}})", "missing field `name`"},
      {R"({"licence": {"url": "u"}})", "missing field `name`"},
      {R"({"licence": {"name": "n"}})", "missing field `url`"},
      {R"({"licence": {"url": 5}})", "invalid type: integer `5`, expected a string"},
      {R"({"licence": {"documents": [{}]}})", "missing field `name`"},
      {R"({"licence": []})", "invalid length 0, expected struct Licence with 4 elements"},
      {R"({"licence": ["n"]})", "invalid length 1, expected struct Licence with 4 elements"},
      {R"({"licence": ["n", "u", [], null, 1]})", "invalid length 5, expected fewer elements in array"},
      {R"({"licence": ["n", "u"]})", "",
       [](const GameDescriptor& d) {
         return d.licence == Licence{"n", "u", {}, std::nullopt};
       }},
  };
  testing::expect_read_cases<GameDescriptor>(cases);
}

// Absent values that differ from the zero of their type, in object and array form.
TEST(GameDescriptor, AbsentValuesThatAreNotZero) {
  for (
      std::string_view input : {
          R"({"ports": [{}], "client": {"stores": [{}]}, "platforms": {"linux-x64": {}}, "observe": {}})",
          R"({"ports": [[]], "client": [null, null, null, null, [[]]], "platforms": {"linux-x64": []}, "observe": []})",
      }) {
    SCOPED_TRACE(input);
    auto d = read_descriptor(input);
    ASSERT_TRUE(d.has_value()) << d.error().message;
    EXPECT_EQ(d->ports.at(0).proto, PortProto::udp);
    EXPECT_EQ(d->client.stores.at(0).store, StoreKind::other);
    EXPECT_EQ(d->client.stores.at(0).join, JoinMethod::info);
    EXPECT_EQ(d->platforms.at("linux-x64").runtime.source, RuntimeSource::direct);
    EXPECT_EQ(d->platforms.at("linux-x64").launch.cwd_base, CwdBase::server);
    EXPECT_EQ(d->observe.players, PlayerCount::none);
    EXPECT_EQ(d->observe.ping, PingMethod::none);
    EXPECT_EQ(d->stop.via, StopVia::console);
    EXPECT_EQ(d->console.via, ConsoleVia::stdin);
  }
  auto empty_object = read_descriptor("{}");
  auto empty_array = read_descriptor("[]");
  ASSERT_TRUE(empty_object && empty_array);
  EXPECT_TRUE(*empty_object == *empty_array);
  EXPECT_TRUE(*empty_object == GameDescriptor{});
}

TEST(GameDescriptor, RecordReadersOfTheRoot) {
  auto mods = deserialize_mods(parsed(R"({"supported": true, "other": 1})"));
  ASSERT_TRUE(mods.has_value());
  EXPECT_TRUE(mods->supported);
  EXPECT_EQ(deserialize_mods(parsed("null")).error().message, "invalid type: null, expected struct Mods");

  auto none = deserialize_extension(parsed("null"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto extension = deserialize_extension(parsed(R"(["palworld", {"restPort": "rest"}])"));
  ASSERT_TRUE(extension.has_value() && extension->has_value());
  EXPECT_EQ((*extension)->name, "palworld");
  EXPECT_TRUE((*extension)->config.get().at("restPort") == parsed(R"("rest")"));
}

}  // namespace
}  // namespace vantrel::core::descriptor
