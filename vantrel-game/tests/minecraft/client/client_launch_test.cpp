#include "game/minecraft/client/client_launch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "game/minecraft/client/installed_version.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace mc = core::minecraft;
using core::json::Value;
using Args = std::vector<std::string>;

const std::string kBase = "/b";

// The options for a version given as JSON, stored with the version file's writer and read
// back, as a launch finds it.
ClientLaunchOptions launch_options(Value document, std::string loader = "vanilla", std::string version_id = "1.20.1") {
  if (!document.contains("type")) document["type"] = "release";
  if (!document.contains("id")) document["id"] = version_id;
  auto record = mc::version_info_from_value(document);
  EXPECT_TRUE(record.has_value());
  auto stored = parse_version_info(write_version_info_json(*record));
  EXPECT_TRUE(stored.has_value());
  ClientLaunchOptions options;
  options.loader = std::move(loader);
  options.baseDir = kBase;
  options.instanceDir = "/i";
  options.gameVersion = "1.20.1";
  options.version = InstalledVersion{std::move(version_id), std::move(*stored), std::nullopt, std::nullopt};
  options.player = ClientPlayer{"Steve", "0123-4567", "tok"};
  options.platform = {"linux", "amd64", ":", "64"};
  return options;
}

Value library(std::string name, std::optional<std::string> path = std::nullopt) {
  Value entry = {{"name", std::move(name)}};
  if (path) entry["downloads"] = {{"artifact", {{"path", *path}, {"sha1", ""}, {"size", 0}, {"url", ""}}}};
  return entry;
}

const Value kModernJvm = {"-Djava.library.path=${natives_directory}", "-cp", "${classpath}"};

std::string argument_after(const Args& args, std::string_view option) {
  auto found = std::find(args.begin(), args.end(), option);
  return found != args.end() && found + 1 != args.end() ? *(found + 1) : std::string("(none)");
}

TEST(ClientLaunchArgs, FabricPutsTheSharedClientJarFirstAndItsOwnNatives) {
  auto options = launch_options({{"mainClass", "net.fabricmc.loader.impl.launch.knot.KnotClient"},
                                 {"arguments", {{"jvm", kModernJvm}}},
                                 {"libraries",
                                  {library("net.fabricmc:fabric-loader:0.15.11"),
                                   library("org.ow2.asm:asm:9.6", "org/ow2/asm/asm/9.6/asm-9.6.jar")}}},
                                "fabric", "1.20.1-0.15.11");
  const Args args = build_client_launch_args(options);
  EXPECT_EQ(args.at(0), "-Djava.library.path=/b/versions/1.20.1-0.15.11/natives");
  EXPECT_EQ(argument_after(args, "-cp"),
            "/b/versions/1.20.1/1.20.1.jar:/b/libraries/net/fabricmc/fabric-loader/0.15.11/fabric-loader-0.15.11.jar:"
            "/b/libraries/org/ow2/asm/asm/9.6/asm-9.6.jar");
}

TEST(ClientLaunchArgs, ForgeLeavesTheClientJarOutUnlessItUsesTheLaunchWrapper) {
  struct Case {
    std::string loader;
    std::string main_class;
    bool jar_first;
  };
  const std::vector<Case> cases{
      {"forge", "net.minecraft.launchwrapper.Launch", true},
      {"forge", "cpw.mods.bootstraplauncher.BootstrapLauncher", false},
      {"neoforge", "cpw.mods.bootstraplauncher.BootstrapLauncher", false},
      {"quilt", "org.quiltmc.loader.impl.launch.knot.KnotClient", true},
  };
  for (const Case& c : cases) {
    auto options = launch_options({{"mainClass", c.main_class},
                                   {"arguments", {{"jvm", kModernJvm}}},
                                   {"libraries", {library("net.minecraftforge:forge:1.20.1-47.2.0")}}},
                                  c.loader, "1.20.1-47.2.0");
    const std::string class_path = argument_after(build_client_launch_args(options), "-cp");
    EXPECT_EQ(class_path.starts_with("/b/versions/1.20.1/1.20.1.jar:"), c.jar_first) << c.loader << c.main_class;
    EXPECT_EQ(class_path.find("1.20.1.jar") != std::string::npos, c.jar_first) << class_path;
  }
}

TEST(ClientLaunchArgs, ARepeatedLibraryPathAppearsOnceAtItsFirstPlace) {
  auto options = launch_options({{"mainClass", "M"},
                                 {"arguments", {{"jvm", kModernJvm}}},
                                 {"libraries",
                                  {library("a:x:1"), library("b:y:1"), library("a:x-copy:1", "a/x/1/x-1.jar"),
                                   library("c:client:1", "../versions/1.20.1/1.20.1.jar")}}});
  EXPECT_EQ(argument_after(build_client_launch_args(options), "-cp"),
            "/b/versions/1.20.1/1.20.1.jar:/b/libraries/a/x/1/x-1.jar:/b/libraries/b/y/1/y-1.jar:"
            "/b/libraries/../versions/1.20.1/1.20.1.jar");
}

TEST(ClientLaunchArgs, ALegacyVersionGetsTheFallbackJvmArgumentsAndItsLegacyWords) {
  auto options = launch_options({{"mainClass", "net.minecraft.client.Minecraft"},
                                 {"minecraftArguments",
                                  "--username ${auth_player_name} --session ${auth_session}  --uuid ${auth_uuid} "
                                  "--gameDir ${game_directory} --assetIndex ${assets_index_name}"},
                                 {"assetIndex", {{"id", "1.8"}}},
                                 {"libraries", {library("a:x:1")}}});
  options.instanceDir = "/My Games/one";
  EXPECT_EQ(build_client_launch_args(options),
            (Args{"-Djava.library.path=/b/versions/1.20.1/natives", "-cp",
                  "/b/versions/1.20.1/1.20.1.jar:/b/libraries/a/x/1/x-1.jar", "-Xmx4096M",
                  "net.minecraft.client.Minecraft", "--username", "Steve", "--session", "tok", "--uuid", "01234567",
                  "--gameDir", "/My Games/one", "--assetIndex", "1.8"}));
}

TEST(ClientLaunchArgs, JvmArgumentsLoseTheirSpacesAndGameArgumentsKeepTheirValuesWhole) {
  auto options = launch_options(
      {{"mainClass", "M"},
       {"arguments",
        {{"jvm", {"-Dx= ${version_name}", "-Dn=${launcher_name}-${launcher_version}", "-Dunknown=${nope}"}},
         {"game",
          {"--gameDir ${game_directory}", "--uuid", "${uuid}", "--clientId", "${clientid}", "--props",
           "${user_properties}", "--type", "${user_type}", "--xuid", "${auth_xuid}", "--versionType",
           "${version_type}"}}}}},
      "vanilla", "1.20.1");
  options.instanceDir = "/home/p/My Games";
  const Args args = build_client_launch_args(options);
  EXPECT_EQ(args.at(0), "-Dx=1.20.1");
  EXPECT_EQ(args.at(1), "-Dn=vantrel-1");
  EXPECT_EQ(args.at(2), "-Dunknown=${nope}");
  EXPECT_EQ(args.at(3), "-Xmx4096M");
  EXPECT_EQ(argument_after(args, "--gameDir"), "/home/p/My Games");
  EXPECT_EQ(argument_after(args, "--uuid"), "01234567");
  EXPECT_EQ(argument_after(args, "--clientId"), std::string(kClientId));
  EXPECT_EQ(argument_after(args, "--props"), "{}");
  EXPECT_EQ(argument_after(args, "--type"), "msa");
  EXPECT_EQ(argument_after(args, "--xuid"), "0");
  EXPECT_EQ(argument_after(args, "--versionType"), "release");
}

TEST(ClientLaunchArgs, CustomResolutionNeedsBothWidthAndHeight) {
  const Value document = {{"mainClass", "M"},
                          {"arguments",
                           {{"game",
                             {"--size ${resolution_width}x${resolution_height}",
                              {{"rules", {{{"action", "allow"}, {"features", {{"has_custom_resolution", true}}}}}},
                               {"value", {"--width", "${resolution_width}", "--height", "${resolution_height}"}}}}}}}};
  auto plain = launch_options(document);
  Args args = build_client_launch_args(plain);
  EXPECT_EQ(argument_after(args, "--size"), "854x480");
  EXPECT_EQ(argument_after(args, "--width"), "(none)");

  auto sized = launch_options(document);
  sized.resolution = std::pair<std::uint32_t, std::uint32_t>{1920, 1080};
  args = build_client_launch_args(sized);
  EXPECT_EQ(argument_after(args, "--size"), "1920x1080");
  EXPECT_EQ(argument_after(args, "--width"), "1920");
  EXPECT_EQ(argument_after(args, "--height"), "1080");
}

TEST(ClientLaunchArgs, TheOptionsAddMemoryExtraJvmArgumentsTheLogSettingsAndTheJoin) {
  auto options = launch_options(
      {{"mainClass", "M"},
       {"arguments", {{"jvm", kModernJvm}, {"game", {"--username", "${auth_player_name}"}}}},
       {"logging",
        {{"client", {{"argument", "-Dlog4j.configurationFile=${path}"}, {"file", {{"id", "client-1.12.xml"}}}}}}}});
  options.memoryMb = 2048;
  options.jvmArgs = {"-XX:+UseG1GC", "", "-Dfoo=bar"};
  options.join = JoinTarget{"play.example.net", 25565};
  const Args args = build_client_launch_args(options);
  const Args tail(args.begin() + 3, args.end());
  EXPECT_EQ(tail, (Args{"-Xmx2048M", "-Dlog4j.configurationFile=/b/log-configs/client-1.12.xml", "-XX:+UseG1GC",
                        "-Dfoo=bar", "M", "--username", "Steve", "--quickPlayMultiplayer", "play.example.net:25565",
                        "--server", "play.example.net", "--port", "25565"}));

  options.join = JoinTarget{"play.example.net", std::nullopt};
  const Args without_port = build_client_launch_args(options);
  EXPECT_EQ(Args(without_port.end() - 4, without_port.end()),
            (Args{"--quickPlayMultiplayer", "play.example.net", "--server", "play.example.net"}));
}

TEST(ClientLaunchArgs, LogSettingsOfAnotherShapeAddNothing) {
  for (const Value& logging :
       {Value{{"client", {{"argument", "-Dx=${path}"}}}}, Value{{"client", {{"argument", 5}, {"file", {{"id", "a"}}}}}},
        Value{{"client", {{"argument", "-Dx=${path}"}, {"file", {{"id", 5}}}}}}, Value("client")}) {
    auto options = launch_options({{"mainClass", "M"}, {"logging", logging}});
    const Args args = build_client_launch_args(options);
    EXPECT_EQ(args.at(3), "-Xmx4096M") << logging.dump();
    EXPECT_EQ(args.at(4), "M") << logging.dump();
  }
}

}  // namespace
}  // namespace vantrel::game::minecraft_client
