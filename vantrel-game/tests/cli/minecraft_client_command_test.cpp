// The minecraft-client command: its words, the install against the client vendors fixture,
// the modpack and mod steps in their order and for real against a local Modrinth, the
// `command` line with the token hidden, and
// `launch` through the real program with the fake client run by the real java.
#include "game/cli/minecraft_client_command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/digest/sha1.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/minecraft/servers_dat.hpp"
#include "core/minecraft/version_info.hpp"
#include "game/minecraft/client/client_mod_steps.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "game/minecraft/client/installed_version.hpp"
#include "game/minecraft/client/load_installed_version.hpp"
#include "game/minecraft/client/mods_manifest.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/http/test_network.hpp"
#include "support/client_vendors.hpp"
#include "support/fake_client_jar.hpp"
#include "support/modrinth_fixture.hpp"
#include "support/mrpack_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::cli {
namespace {

namespace fs = std::filesystem;
namespace mc = minecraft_client;
using core::json::Value;
using core::minecraft::ModFile;
using core::minecraft::ModpackRequirements;

struct ClientRun {
  std::expected<int, std::string> status = 0;
  std::string out;
  std::string err;

  [[nodiscard]] std::vector<Value> lines() const {
    std::vector<Value> values;
    std::size_t from = 0;
    while (from < out.size()) {
      const std::size_t end = out.find('\n', from);
      values.push_back(core::json::parse_value(out.substr(from, end - from)).value_or(Value("not JSON")));
      from = end + 1;
    }
    return values;
  }
  [[nodiscard]] bool has_progress(std::string_view stage) const {
    for (const Value& line : lines()) {
      if (line.contains("progress") && line["progress"].value("stage", "") == stage) return true;
    }
    return false;
  }
};

// The command in this process, with `input` as its standard input.
ClientRun run_client(const std::vector<std::string>& args, const std::string& input = "") {
  test::TempDir scratch;
  test::write_file(scratch / "stdin", input);
  const int saved_in = ::dup(STDIN_FILENO);
  const int in = ::open((scratch / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
  ::dup2(in, STDIN_FILENO);
  ::close(in);
  ClientRun run;
  ::testing::internal::CaptureStdout();
  run.err = test::capture_stderr([&] { run.status = cli_minecraft_client(args); });
  run.out = ::testing::internal::GetCapturedStdout();
  ::dup2(saved_in, STDIN_FILENO);
  ::close(saved_in);
  mc::set_install_progress_enabled(false);
  return run;
}

// A stored vanilla version whose client is the fake one, reused without any network.
void store_fake_version(const fs::path& base) {
  fs::create_directories(base / "versions/1.20.1");
  test::write_file(base / "versions/1.20.1/1.20.1.jar", test::fake_client_jar());
  auto record = core::minecraft::version_info_from_value(
      Value{{"id", "1.20.1"},
            {"type", "release"},
            {"mainClass", "FakeClient"},
            {"arguments",
             {{"jvm", {"-cp", "${classpath}"}},
              {"game",
               {"--username", "${auth_player_name}", "--accessToken", "${auth_access_token}", "--session",
                "session=${auth_access_token}", "--gameDir", "${game_directory}"}}}}});
  test::write_file(base / "versions/1.20.1/1.20.1.json", mc::write_version_info_json(*record));
}

TEST(MinecraftClientWords, RefusalsComeBeforeAnyWork) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases{
      {{}, "minecraft-client needs install or launch."},
      {{"install"}, "--base-dir is required."},
      {{"install", "--base-dir"}, "--base-dir needs a value."},
      {{"install", "base", "/b"}, "minecraft-client does not take base."},
      {{"install", "-", "/b"}, "minecraft-client does not take -."},
      {{"install", "--base-dir", "/nonexistent/b"}, "--version is required."},
      {{"launch", "--base-dir", "/nonexistent/b", "--modpack", "pack.mrpack"},
       "--instance-dir is required with --modpack."},
      // "--loader" is the version's value, so "fabric" stands alone.
      {{"install", "--base-dir", "/nonexistent/b", "--version", "--loader", "fabric"},
       "minecraft-client does not take fabric."},
  };
  for (const Case& c : cases) {
    const ClientRun run = run_client(c.args);
    EXPECT_EQ(run.status, std::unexpected(c.message));
    EXPECT_EQ(run.out, "");
  }
}

class MinecraftClientCommand : public ::testing::Test {
 protected:
  test::ClientVendors client;
  test::TempDir dir;
  fs::path base = dir / "base";
  fs::path instance = dir / "instance";
  test::ScopedEnv meta{"MODRINTH_LAUNCHER_META_URL", client.meta_address() + "//"};
  test::ScopedEnv home{"HOME", (dir / "home").string()};

  ~MinecraftClientCommand() override { mc::set_client_mod_steps({}); }
};

TEST_F(MinecraftClientCommand, InstallReportsProgressAndOneSortedResultLine) {
  const ClientRun run = run_client({"install", "--base-dir", base.string(), "--version", "1.20.1", "--java",
                                    "/usr/bin/java", "--instance-dir", instance.string(), "--server-name", "Home",
                                    "--server-address", "play.example.test:25565"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<Value> lines = run.lines();
  ASSERT_GE(lines.size(), 2u) << run.out;
  EXPECT_TRUE(run.has_progress("version-info")) << run.out;
  EXPECT_TRUE(run.out.ends_with(
      R"({"gameVersion":"1.20.1","javaPath":null,"loader":"vanilla","loaderVersion":null,"versionId":"1.20.1"})"
      "\n"))
      << run.out;
  for (std::size_t at = 0; at + 1 < lines.size(); ++at) EXPECT_TRUE(lines[at].contains("progress")) << run.out;
  EXPECT_EQ(test::read_file(instance / "servers.dat"),
            core::minecraft::build_servers_dat("Home", "play.example.test:25565"));
}

TEST_F(MinecraftClientCommand, AnUnknownActionIsRefusedBeforeAnythingIsFetchedOrWritten) {
  fs::create_directories(instance / "mods");
  test::write_file(instance / "mods/mine.jar", "the player's own");
  const ClientRun run = run_client({"fly", "--base-dir", base.string(), "--version", "1.20.1", "--instance-dir",
                                    instance.string(), "--server-name", "Home", "--server-address", "h"});
  EXPECT_EQ(run.status, std::unexpected(std::string("minecraft-client does not know fly.")));
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(client.requests_to("/minecraft/v0/manifest.json"), 0u);
  EXPECT_FALSE(fs::exists(base));
  EXPECT_FALSE(fs::exists(instance / "servers.dat"));
  EXPECT_EQ(test::read_file(instance / "mods/mine.jar"), "the player's own");
}

TEST_F(MinecraftClientCommand, CommandPrintsTheJavaLineWithTheTokenHiddenFromAStoredVersion) {
  store_fake_version(base);
  const ClientRun run = run_client({"command", "--base-dir", base.string(), "--version", "1.20.1", "--java", "J",
                                    "--instance-dir", instance.string(), "--memory-mb", "+512", "--jvm-args",
                                    " -Da=1  \t-Db=2 ", "--width", "800", "--height", "-600"},
                                   R"({"name":"p","uuid":"u","accessToken":"tok"})");
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines().size(), 1u) << run.out;
  const Value line = run.lines().front();
  ASSERT_TRUE(line.is_array()) << run.out;
  EXPECT_EQ(line.front(), "J");
  for (const Value& arg : line) EXPECT_EQ(arg.get<std::string>().find("tok"), std::string::npos) << run.out;
  const auto has = [&](std::string_view text) {
    return std::find(line.begin(), line.end(), Value(std::string(text))) != line.end();
  };
  EXPECT_TRUE(has("***"));
  EXPECT_TRUE(has("session=***"));
  EXPECT_TRUE(has("-Xmx512M"));
  EXPECT_TRUE(has("-Da=1"));
  EXPECT_TRUE(has("-Db=2"));
  EXPECT_FALSE(has("--width"));
  // The stored version was taken as it was: nothing asked of the network.
  EXPECT_EQ(client.requests_to("/minecraft/v0/manifest.json"), 0u);

  const ClientRun not_json = run_client({"command", "--base-dir", base.string(), "--version", "1.20.1", "--java", "J",
                                         "--instance-dir", instance.string()},
                                        "");
  EXPECT_EQ(not_json.status, std::unexpected(std::string("The player must be JSON on stdin.")));
  const ClientRun no_java =
      run_client({"launch", "--base-dir", base.string(), "--version", "1.20.1", "--instance-dir", instance.string()});
  EXPECT_EQ(no_java.status, std::unexpected(std::string("--java is required to launch.")));
  const ClientRun no_instance =
      run_client({"command", "--base-dir", base.string(), "--version", "1.20.1", "--java", "J"});
  EXPECT_EQ(no_instance.status, std::unexpected(std::string("--instance-dir is required to launch.")));
}

// How the command ended, as a text a failure can show: its status, or its message.
std::string client_outcome(const ClientRun& run) {
  return run.status ? fmt::format("status {}", *run.status) : run.status.error();
}

// The arguments of a printed Java line: the array's texts after the program.
std::vector<std::string> printed_java_line(const ClientRun& run) {
  std::vector<std::string> args;
  const std::vector<Value> lines = run.lines();
  if (lines.empty() || !lines.back().is_array()) return args;
  for (const Value& arg : lines.back()) args.push_back(arg.get<std::string>());
  return args;
}

// The text that follows `flag` in the line, or nothing.
std::optional<std::string> word_after(const std::vector<std::string>& args, std::string_view flag) {
  const auto at = std::find(args.begin(), args.end(), flag);
  if (at == args.end() || at + 1 == args.end()) return std::nullopt;
  return *(at + 1);
}

std::vector<std::string> printed_class_path(const std::vector<std::string>& args) {
  std::vector<std::string> entries;
  const std::optional<std::string> text = word_after(args, "-cp");
  if (!text) return entries;
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = text->find(':', from);
    entries.push_back(text->substr(from, colon == std::string::npos ? std::string::npos : colon - from));
    if (colon == std::string::npos) return entries;
    from = colon + 1;
  }
}

// Versions of both kinds as the vendors publish them, with Fabric and Forge over each.
class MinecraftClientVersions : public MinecraftClientCommand {
 protected:
  MinecraftClientVersions() {
    client.publish_modern_version("1.20.4");
    client.publish_legacy_version("1.12.2", "1.12", test::AssetLayout::objects);
    client.publish_forge_profiles();
  }

  ClientRun command(const std::string& version, const std::string& loader,
                    std::optional<std::string> loader_version = std::nullopt) {
    std::vector<std::string> args{"command",       "--base-dir",     base.string(),    "--version",
                                  version,         "--loader",       loader,           "--java",
                                  "/usr/bin/java", "--instance-dir", instance.string()};
    if (loader_version) args.insert(args.end(), {"--loader-version", *loader_version});
    return run_client(args, R"({"name":"p","uuid":"u","accessToken":"tok"})");
  }
};

TEST_F(MinecraftClientVersions, EveryLoaderKeepsTheClassPathNativesAndGameArgumentsOfItsVersion) {
  struct Case {
    std::string version;
    std::string loader;
    std::optional<std::string> build;
    std::string id;
    std::vector<std::string> on_class_path;  // under the libraries folder, or the client jar
    std::vector<std::string> off_class_path;
    std::vector<std::pair<std::string, std::string>> game;  // flags and the text after each
    std::optional<std::string> native_file;                 // unpacked into the version's natives
  };
  const std::string natives_331 = "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar";
  const std::string lwjgl_331 = "org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1.jar";
  const std::string lwjgl_333 = "org/lwjgl/lwjgl/3.3.3/lwjgl-3.3.3.jar";
  const std::string lwjgl_294 = "org/lwjgl/lwjgl/lwjgl/2.9.4/lwjgl-2.9.4.jar";
  const std::string fabric_loader = "net/fabricmc/fabric-loader/0.15.11/fabric-loader-0.15.11.jar";
  const std::vector<Case> cases{
      {"1.20.4",
       "vanilla",
       std::nullopt,
       "1.20.4",
       {"client", lwjgl_331, natives_331},
       {},
       {{"--username", "p"}},
       std::nullopt},
      {"1.20.4",
       "fabric",
       "0.15.11",
       "1.20.4-0.15.11",
       {"client", natives_331, lwjgl_333, fabric_loader},
       {lwjgl_331},
       {{"--username", "p"}},
       std::nullopt},
      {"1.20.4",
       "forge",
       std::nullopt,
       "1.20.4-49.0.0",
       {natives_331, lwjgl_333, "net/minecraftforge/forge/1.20.4-49.0.0/forge-1.20.4-49.0.0-universal.jar"},
       {"client", lwjgl_331},
       {{"--username", "p"}, {"--launchTarget", "forgeclient"}},
       std::nullopt},
      {"1.12.2",
       "vanilla",
       std::nullopt,
       "1.12.2",
       {"client", lwjgl_294},
       {},
       {{"--username", "p"}, {"--version", "1.12.2"}, {"--accessToken", "***"}},
       "liblwjgl.so"},
      {"1.12.2",
       "fabric",
       "0.15.11",
       "1.12.2-0.15.11",
       {"client", lwjgl_294, fabric_loader},
       {},
       {{"--username", "p"}, {"--version", "1.12.2-0.15.11"}, {"--accessToken", "***"}},
       "liblwjgl.so"},
      {"1.12.2",
       "forge",
       std::nullopt,
       "1.12.2-14.23.5.2859",
       {"client", lwjgl_294, "net/minecraftforge/forge/1.12.2-14.23.5.2859/forge-1.12.2-14.23.5.2859.jar",
        "net/minecraft/launchwrapper/1.12/launchwrapper-1.12.jar"},
       {},
       {{"--username", "p"},
        {"--accessToken", "***"},
        {"--tweakClass", "net.minecraftforge.fml.common.launcher.FMLTweaker"}},
       "liblwjgl.so"},
  };
  for (const Case& c : cases) {
    const std::string label = c.version + " " + c.loader;
    const ClientRun run = command(c.version, c.loader, c.build);
    ASSERT_EQ(client_outcome(run), "status 0") << label << "\n" << run.err;
    const std::vector<std::string> args = printed_java_line(run);
    const std::vector<std::string> class_path = printed_class_path(args);
    auto path_of = [&](const std::string& entry) {
      return entry == "client" ? (base / "versions" / c.version / (c.version + ".jar")).string()
                               : (base / "libraries" / entry).string();
    };
    for (const std::string& entry : c.on_class_path) {
      EXPECT_NE(std::find(class_path.begin(), class_path.end(), path_of(entry)), class_path.end())
          << label << ": " << entry << " is not on " << word_after(args, "-cp").value_or("(no -cp)");
      EXPECT_TRUE(fs::exists(path_of(entry))) << label << ": " << entry;
    }
    for (const std::string& entry : c.off_class_path) {
      EXPECT_EQ(std::find(class_path.begin(), class_path.end(), path_of(entry)), class_path.end())
          << label << ": " << entry;
    }
    const fs::path natives = base / "versions" / c.id / "natives";
    EXPECT_NE(std::find(args.begin(), args.end(), "-Djava.library.path=" + natives.string()), args.end())
        << label << ": " << run.out;
    for (const auto& [flag, value] : c.game) EXPECT_EQ(word_after(args, flag), value) << label << ": " << flag;
    if (c.native_file) {
      EXPECT_TRUE(fs::exists(natives / *c.native_file)) << label;
    }
  }
}

TEST_F(MinecraftClientVersions, TheAssetsOfOldVersionsAreWhereThoseVersionsLookForThem) {
  struct Case {
    std::string version;
    std::string index;
    test::AssetLayout layout;
    fs::path folder;  // where the sounds are found by name, and where --assetsDir points
  };
  const std::vector<Case> cases{
      {"1.7.10", "1.7.10", test::AssetLayout::objects, base / "assets"},
      {"1.6.4", "legacy", test::AssetLayout::virtual_folder, base / "assets/virtual/legacy"},
      {"1.5.2", "pre-1.6", test::AssetLayout::resources, instance / "resources"},
  };
  for (const Case& c : cases) {
    client.publish_legacy_version(c.version, c.index, c.layout);
    const ClientRun run = command(c.version, "vanilla");
    ASSERT_EQ(client_outcome(run), "status 0") << c.version << "\n" << run.err;
    EXPECT_EQ(word_after(printed_java_line(run), "--assetsDir"), c.folder.string()) << c.version;
    EXPECT_EQ(word_after(printed_java_line(run), "--assetIndex"), c.index) << c.version;
    for (const test::PublishedAsset& asset : test::ClientVendors::assets()) {
      const fs::path object = base / "assets/objects" / asset.hash.substr(0, 2) / asset.hash;
      EXPECT_EQ(test::read_file(object), asset.bytes) << c.version;
      if (c.layout == test::AssetLayout::objects) continue;
      EXPECT_EQ(fs::exists(c.folder / asset.name) ? test::read_file(c.folder / asset.name) : "(missing)", asset.bytes)
          << c.version << ": " << asset.name;
    }
  }
  // A name that would leave the folder it is copied into ends the step that copies it.
  for (const auto& [index, version, action] :
       {std::tuple{"legacy", "1.6.4", "install"}, std::tuple{"pre-1.6", "1.5.2", "command"}}) {
    const std::string hash = test::ClientVendors::assets().front().hash;
    test::write_file(base / "assets/indexes" / (std::string(index) + ".json"),
                     core::json::write_compact(Value{{"virtual", std::string(index) == "legacy"},
                                                     {"map_to_resources", std::string(index) == "pre-1.6"},
                                                     {"objects", {{"../../escaped.ogg", {{"hash", hash}}}}}}));
    const ClientRun escaping = run_client({action, "--base-dir", base.string(), "--version", version, "--java",
                                           "/usr/bin/java", "--instance-dir", instance.string()},
                                          R"({"name":"p","uuid":"u","accessToken":"tok"})");
    EXPECT_EQ(client_outcome(escaping), "The game's asset index names a file outside its folder: ../../escaped.ogg")
        << version;
  }
  EXPECT_FALSE(fs::exists(base / "assets/escaped.ogg"));
  EXPECT_FALSE(fs::exists(dir / "escaped.ogg"));
}

TEST_F(MinecraftClientCommand, AStoredVersionIsTakenOnlyUnderAnIdInstallWouldGive) {
  // A valid version file where "versions/../x/../x.json" leads.
  store_fake_version(base);
  fs::create_directories(base / "x");
  fs::copy_file(base / "versions/1.20.1/1.20.1.json", base / "x.json");
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"--version", "../x"}, "The version id ../x cannot be used as a folder name."},
      {{"--version", "1.20.1", "--loader", "fabric", "--loader-version", "../../x"},
       "The version id 1.20.1-../../x cannot be used as a folder name."},
  };
  for (const Case& c : cases) {
    for (std::string action : {"command", "launch"}) {
      std::vector<std::string> args{action, "--base-dir",     base.string(),    "--java",
                                    "J",    "--instance-dir", instance.string()};
      args.insert(args.end(), c.words.begin(), c.words.end());
      const ClientRun run = run_client(args, R"({"name":"p","uuid":"u","accessToken":"tok"})");
      EXPECT_EQ(client_outcome(run), c.error) << action << " " << c.words[1];
      EXPECT_EQ(run.out, "") << action;
    }
  }
  EXPECT_EQ(client.requests_to("/minecraft/v0/manifest.json"), 0u);
}

TEST(LoadInstalledVersion, TakesOnlyAStoredVersionThatReadsAndHoldsTogether) {
  test::TempDir base;
  EXPECT_FALSE(mc::load_installed_version(base.path(), "1.20.1", std::nullopt).has_value());
  store_fake_version(base.path());
  const auto found = mc::load_installed_version(base.path(), "1.20.1", std::nullopt);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->versionId, "1.20.1");
  EXPECT_EQ(found->info.mainClass, "FakeClient");
  EXPECT_FALSE(found->javaPath.has_value());
  EXPECT_FALSE(mc::load_installed_version(base.path(), "1.20.1", std::string("0.15.11")).has_value());
  fs::create_directories(base / "versions/1.20.1-0.15.11");
  test::write_file(base / "versions/1.20.1-0.15.11/1.20.1-0.15.11.json", "{\"id\":");
  EXPECT_FALSE(mc::load_installed_version(base.path(), "1.20.1", std::string("0.15.11")).has_value());
}

TEST(LoadInstalledVersion, AStoredVersionPastItsCapIsNotRead) {
  constexpr std::size_t kCap = 32 * 1024 * 1024;
  test::TempDir base;
  store_fake_version(base.path());
  const fs::path stored = base / "versions/1.20.1/1.20.1.json";
  const std::string record = test::read_file(stored);
  for (const std::size_t size : {kCap, kCap + 1}) {
    // The same record, spaced out to `size` bytes after its opening brace.
    test::write_file(stored, "{" + std::string(size - record.size(), ' ') + record.substr(1));
    EXPECT_EQ(mc::load_installed_version(base.path(), "1.20.1", std::nullopt).has_value(), size == kCap) << size;
  }
}

TEST_F(MinecraftClientCommand, AModpackDecidesTheVersionAndItsStepsRunInOrder) {
  std::vector<std::string> calls;
  mc::set_client_mod_steps(mc::ClientModSteps{
      .resolve_modpack = [&](std::string_view pack,
                             const fs::path& at) -> std::expected<mc::ClientModpack, std::string> {
        calls.push_back(fmt::format("resolve {} {}", pack, at == base));
        return mc::ClientModpack{std::string(pack), ModpackRequirements{"fabric", "1.20.1", "0.15.11"}, nullptr};
      },
      .install_modpack = [&](const mc::ClientModpack& pack,
                             const fs::path& into) -> std::expected<ModpackRequirements, std::string> {
        calls.push_back(fmt::format("install {} {}", pack.source, into == instance));
        return ModpackRequirements{"vanilla", "1.20.1", std::nullopt};
      },
      .exclude_pack_mods =
          [&](const fs::path&, const std::vector<std::string>& names) {
            calls.push_back("exclude " + fmt::format("{}", fmt::join(names, ",")));
          },
      .sync_mods = {},
      .resolve_mods = {},
      .download_mods = [&](const fs::path&, const std::vector<ModFile>& mods) -> std::expected<void, std::string> {
        calls.push_back(fmt::format("download {}", mods.size()));
        return {};
      },
  });
  test::write_file(dir / "mods.json", R"([{"url":"https://cdn.example.test/a.jar","filename":"a.jar"}])");
  const ClientRun run =
      run_client({"install", "--base-dir", base.string(), "--modpack", "pack.mrpack", "--instance-dir",
                  instance.string(), "--version", "9.9", "--loader", "forge", "--exclude-files",
                  R"([ "x.jar", "y.jar" ])", "--mods-file", (dir / "mods.json").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(calls, (std::vector<std::string>{"resolve pack.mrpack true", "install pack.mrpack true",
                                             "exclude x.jar,y.jar", "download 1"}));
  EXPECT_TRUE(run.out.ends_with(
      R"({"gameVersion":"1.20.1","javaPath":null,"loader":"vanilla","loaderVersion":null,"versionId":"1.20.1"})"
      "\n"))
      << run.out;

  calls.clear();
  const ClientRun bad_names = run_client({"install", "--base-dir", base.string(), "--modpack", "pack.mrpack",
                                          "--instance-dir", instance.string(), "--exclude-files", "x.jar"});
  ASSERT_FALSE(bad_names.status.has_value());
  EXPECT_TRUE(bad_names.status.error().starts_with("--exclude-files is not a list of names: "))
      << bad_names.status.error();
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(MinecraftClientCommand, APackForAnotherLoaderEndsWithStatusThreeBeforeItIsInstalled) {
  bool installed = false;
  mc::ClientModSteps steps;
  steps.resolve_modpack = [](std::string_view pack, const fs::path&) -> std::expected<mc::ClientModpack, std::string> {
    return mc::ClientModpack{std::string(pack), ModpackRequirements{"bukkit", "1.20.1", std::nullopt}, nullptr};
  };
  steps.install_modpack = [&](const mc::ClientModpack&,
                              const fs::path&) -> std::expected<ModpackRequirements, std::string> {
    installed = true;
    return ModpackRequirements{};
  };
  mc::set_client_mod_steps(std::move(steps));
  const ClientRun run =
      run_client({"install", "--base-dir", base.string(), "--modpack", "p", "--instance-dir", instance.string()});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "{\"unsupported\":\"bukkit\"}\n");
  EXPECT_FALSE(installed);
  EXPECT_EQ(client.requests_to("/minecraft/v0/manifest.json"), 0u);
}

TEST_F(MinecraftClientCommand, FabricModsAreSyncedAndCheckedTogetherWhenThereAreTwo) {
  std::vector<std::string> checked;
  std::size_t synced = 0;
  mc::ClientModSteps steps;
  steps.sync_mods = [&](const fs::path&,
                        const std::vector<ModFile>& mods) -> std::expected<std::vector<mc::ResolvedMod>, std::string> {
    ++synced;
    std::vector<mc::ResolvedMod> resolved;
    for (const ModFile& mod : mods) resolved.push_back(mc::ResolvedMod{mod, mod.url});
    return resolved;
  };
  steps.resolve_mods = [&](const fs::path&, const std::vector<mc::ResolvedMod>& mods, std::string_view loader,
                           std::string_view version) {
    checked.push_back(fmt::format("{} {} {}", mods.size(), loader, version));
  };
  mc::set_client_mod_steps(std::move(steps));
  test::write_file(dir / "one.json", R"([{"url":"https://cdn.example.test/a.jar","filename":"a.jar"}])");
  test::write_file(dir / "two.json", R"([{"url":"https://cdn.example.test/a.jar","filename":"a.jar"},
                                         ["https://cdn.example.test/b.jar","b.jar",null,true]])");
  test::write_file(dir / "not-mods.json", R"({"url":"x"})");
  const std::vector<std::string> fabric{"install", "--base-dir",     base.string(),    "--version",
                                        "1.20.1",  "--loader",       "fabric",         "--loader-version",
                                        "0.15.11", "--instance-dir", instance.string()};
  auto with = [&](std::vector<std::string> args, std::string_view name, std::string file) {
    args.insert(args.end(), {std::string(name), std::move(file)});
    return args;
  };
  const ClientRun one = run_client(with(fabric, "--mods-file", (dir / "one.json").string()));
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_FALSE(one.has_progress("compat-check"));
  EXPECT_TRUE(checked.empty());

  const ClientRun two = run_client(with(fabric, "--mods-file", (dir / "two.json").string()));
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_TRUE(two.has_progress("compat-check")) << two.out;
  EXPECT_EQ(checked, std::vector<std::string>{"2 fabric 1.20.1"});
  EXPECT_TRUE(two.out.ends_with(
      R"({"gameVersion":"1.20.1","javaPath":null,"loader":"fabric","loaderVersion":"0.15.11","versionId":"1.20.1-0.15.11"})"
      "\n"))
      << two.out;
  EXPECT_EQ(synced, 2u);

  const ClientRun not_mods = run_client(with(fabric, "--mods-file", (dir / "not-mods.json").string()));
  ASSERT_FALSE(not_mods.status.has_value());
  EXPECT_TRUE(not_mods.status.error().starts_with((dir / "not-mods.json").string() + " is not a list of mods: "))
      << not_mods.status.error();
  const ClientRun missing = run_client(with(fabric, "--mods-file", (dir / "missing.json").string()));
  EXPECT_EQ(missing.status, std::unexpected((dir / "missing.json").string() + ": No such file or directory"));
  EXPECT_EQ(synced, 2u);
}

// The installer's own mod and modpack steps, against the vendors fixture for the version and
// the Modrinth fixture for the pack and the jars.
class MinecraftClientModrinth : public MinecraftClientCommand {
 protected:
  // Both fixtures' roots trusted and both fixtures' host names led to 127.0.0.1 at once.
  static bool trust_both(const std::shared_ptr<const supervisor::http::TestNetwork>& vendors_network) {
    supervisor::http::TestNetwork both = *vendors_network;
    const auto modrinth_network = supervisor::http::current_test_network();
    both.trusted_root_pem += "\n" + modrinth_network->trusted_root_pem;
    both.loopback_names.insert(both.loopback_names.end(), modrinth_network->loopback_names.begin(),
                               modrinth_network->loopback_names.end());
    supervisor::http::use_test_network(std::move(both));
    return true;
  }

  std::shared_ptr<const supervisor::http::TestNetwork> vendors_network = supervisor::http::current_test_network();
  test::ModrinthFixture modrinth;
  bool trusted = trust_both(vendors_network);

  // A jar on the CDN as a mods-file entry.
  nlohmann::json cdn_mod(const std::string& name, const std::string& bytes) {
    return {{"url", modrinth.publish_file(test::modrinth_host::cdn, "/data/p/versions/1/" + name, bytes)},
            {"filename", name},
            {"sha1", core::digest::sha1_digest(bytes)}};
  }
  // A modpack index entry whose file is on the CDN.
  nlohmann::json pack_file(const std::string& path, const std::string& bytes) {
    const std::string name = fs::path(path).filename().string();
    return {{"path", path},
            {"hashes", {{"sha1", core::digest::sha1_digest(bytes)}}},
            {"downloads", {modrinth.publish_file(test::modrinth_host::cdn, "/data/pack/versions/1/" + name, bytes)}}};
  }
  std::string write_mods_file(std::string_view name, const nlohmann::json& mods) {
    const fs::path file = dir / name;
    test::write_file(file, mods.dump());
    return file.string();
  }
};

TEST_F(MinecraftClientModrinth, AModpackInstallLandsThePacksFilesAndTheListedMods) {
  const fs::path pack = base / "modpacks" / "local.mrpack";
  fs::create_directories(pack.parent_path());
  test::write_file(
      pack, test::mrpack_bytes(test::modpack_index("1.20.1", "fabric-loader", "0.15.11",
                                                   nlohmann::json::array({pack_file("mods/a.jar", "mod a"),
                                                                          pack_file("mods/b.jar", "mod b"),
                                                                          pack_file("resourcepacks/r.zip", "pack r")})),
                               {test::ZipEntry::file("overrides/config/c.txt", "config c")}));
  const std::string mods_file = write_mods_file("mods.json", nlohmann::json::array({cdn_mod("extra.jar", "extra")}));
  const ClientRun run =
      run_client({"install", "--base-dir", base.string(), "--modpack", pack.string(), "--instance-dir",
                  instance.string(), "--exclude-files", R"(["b.jar"])", "--mods-file", mods_file});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with(
      R"({"gameVersion":"1.20.1","javaPath":null,"loader":"fabric","loaderVersion":"0.15.11","versionId":"1.20.1-0.15.11"})"
      "\n"))
      << run.out;
  EXPECT_EQ(test::read_file(instance / "mods/a.jar"), "mod a");
  EXPECT_FALSE(fs::exists(instance / "mods/b.jar"));
  EXPECT_EQ(test::read_file(instance / "resourcepacks/r.zip"), "pack r");
  EXPECT_EQ(test::read_file(instance / "config/c.txt"), "config c");
  EXPECT_EQ(test::read_file(instance / "mods/extra.jar"), "extra");
  // The pack's mods are no sync: no manifest, no compatibility pass.
  EXPECT_FALSE(fs::exists(instance / mc::kModsManifestName));
  EXPECT_FALSE(run.has_progress("compat-check"));
  // The steps' lines are for people: on standard error, none on standard output.
  EXPECT_NE(run.err.find("Downloaded 3 of the modpack's 3 files."), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Excluded the pack's b.jar."), std::string::npos) << run.err;
  for (const Value& line : run.lines()) EXPECT_TRUE(line.is_object()) << run.out;
  EXPECT_EQ(run.out.find("modpack's"), std::string::npos) << run.out;
}

TEST_F(MinecraftClientModrinth, ModsAreSyncedWithAManifestAndOnlyManagedJarsLeave) {
  const nlohmann::json a = cdn_mod("a.jar", "mod a");
  const nlohmann::json b = cdn_mod("b.jar", "mod b");
  const std::vector<std::string> fabric{"install", "--base-dir",     base.string(),     "--version",
                                        "1.20.1",  "--loader",       "fabric",          "--loader-version",
                                        "0.15.11", "--instance-dir", instance.string(), "--mods-file"};
  auto with_mods = [&](std::string file) {
    std::vector<std::string> args = fabric;
    args.push_back(std::move(file));
    return args;
  };

  const ClientRun both = run_client(with_mods(write_mods_file("both.json", nlohmann::json::array({a, b}))));
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_TRUE(both.has_progress("compat-check")) << both.out;
  EXPECT_EQ(test::read_file(instance / "mods/a.jar"), "mod a");
  EXPECT_EQ(test::read_file(instance / "mods/b.jar"), "mod b");
  auto meta = mc::load_mods_manifest(instance / mc::kModsManifestName);
  ASSERT_TRUE(meta.has_value()) << meta.error();
  ASSERT_TRUE(meta->has_value());
  std::vector<std::string> managed = (*meta)->managed;
  std::sort(managed.begin(), managed.end());
  EXPECT_EQ(managed, (std::vector<std::string>{"a.jar", "b.jar"}));
  test::write_file(instance / "mods/mine.jar", "the player's own");

  const ClientRun one = run_client(with_mods(write_mods_file("one.json", nlohmann::json::array({a}))));
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_FALSE(one.has_progress("compat-check"));
  EXPECT_NE(one.err.find("Removed b.jar, no longer in the server's mods."), std::string::npos) << one.err;
  EXPECT_FALSE(fs::exists(instance / "mods/b.jar"));
  EXPECT_EQ(test::read_file(instance / "mods/a.jar"), "mod a");
  EXPECT_EQ(test::read_file(instance / "mods/mine.jar"), "the player's own");
  EXPECT_EQ(modrinth.requests_to("/data/p/versions/1/a.jar").size(), 1u);

  // A jar that is not there fails the command with the download's own message.
  const ClientRun missing = run_client(with_mods(write_mods_file(
      "missing.json", nlohmann::json::array({{{"url", modrinth.url(test::modrinth_host::cdn, "/data/p/none.jar")},
                                              {"filename", "none.jar"}}}))));
  ASSERT_FALSE(missing.status.has_value());
  EXPECT_FALSE(missing.status.error().empty());
  EXPECT_EQ(test::read_file(instance / "mods/a.jar"), "mod a");
}

// The real program's `launch` of the fake client, started in `working_dir` with the player
// on its standard input: how it ended and what it wrote.
struct LaunchRun {
  std::optional<int> exit_status;  // none when it did not exit normally
  std::string out;
  std::string err;
};

LaunchRun launch_fake_client(const fs::path& home, const fs::path& working_dir, const std::vector<std::string>& words) {
  supervisor::ChildCommand command;
  command.program = VANTREL_GAME_EXE;
  command.args = {"minecraft-client", "launch"};
  command.args.insert(command.args.end(), words.begin(), words.end());
  command.working_dir = working_dir;
  command.env_changes = {{"HOME", home.string()}, {"MODRINTH_LAUNCHER_META_URL", "https://127.0.0.1:1"}};
  command.stdin_mode = supervisor::Stdio::pipe;
  command.stdout_mode = supervisor::Stdio::pipe;
  command.stderr_mode = supervisor::Stdio::pipe;
  LaunchRun run;
  auto child = supervisor::spawn_child(std::move(command));
  if (!child) {
    run.err = "not started";
    return run;
  }
  (void)supervisor::write_all(child->stdin_pipe.get(), R"({"name":"p","uuid":"u","accessToken":"tok"})");
  child->stdin_pipe.reset();
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0)
    run.out.append(buffer, static_cast<std::size_t>(n));
  while ((n = ::read(child->stderr_pipe.get(), buffer, sizeof buffer)) > 0)
    run.err.append(buffer, static_cast<std::size_t>(n));
  const auto status = child->handle->wait();
  if (status && WIFEXITED(*status)) run.exit_status = WEXITSTATUS(*status);
  return run;
}

// The real program: the fake client's exit status becomes the command's.
TEST(MinecraftClientLaunch, TheCommandEndsWithTheClientsOwnStatus) {
  test::TempDir dir;
  store_fake_version(dir / "base");
  const LaunchRun run =
      launch_fake_client(dir / "home", dir.path(),
                         {"--base-dir", (dir / "base").string(), "--version", "1.20.1", "--java", "java",
                          "--instance-dir", (dir / "instance").string(), "--jvm-args", "-Dfake.mode=exit:2"});
  ASSERT_TRUE(run.exit_status.has_value()) << run.err;
  EXPECT_EQ(*run.exit_status, 2) << run.err;
  EXPECT_TRUE(run.out.starts_with("{\"pid\":")) << run.out;
  const std::string record = test::read_file(dir / "instance/fake-client.txt");
  EXPECT_NE(record.find("--accessToken\ntok\n"), std::string::npos) << record;
}

// The real program started from another folder than the instance: relative folders and a
// relative Java are the caller's, not the game's.
TEST(MinecraftClientLaunch, RelativePathsAreReadFromTheCallersFolder) {
  test::TempDir dir;
  store_fake_version(dir / "base");
  fs::create_directories(dir / "jdk/bin");
  fs::create_symlink(fs::canonical("/usr/bin/java"), dir / "jdk/bin/java");
  struct Case {
    std::string base;
    std::string java;
    std::string instance;
  };
  const std::vector<Case> cases{
      {"base", "java", "instance"},
      {(dir / "base").string(), "./jdk/bin/java", (dir / "instance").string()},
      {"./base/", "jdk/bin/java", "instance"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir / "instance");
    const LaunchRun run = launch_fake_client(dir / "home", dir.path(),
                                             {"--base-dir", c.base, "--version", "1.20.1", "--java", c.java,
                                              "--instance-dir", c.instance, "--jvm-args", "-Dfake.mode=exit:2"});
    EXPECT_EQ(run.exit_status, 2) << c.base << " " << c.java << ": " << run.err;
    if (!fs::exists(dir / "instance/fake-client.txt")) {
      ADD_FAILURE() << "the client did not start: " << c.base << " " << c.java << ": " << run.err;
      continue;
    }
    const std::string record = test::read_file(dir / "instance/fake-client.txt");
    EXPECT_NE(record.find("--gameDir\n" + (dir / "instance").string() + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find("cwd=" + (dir / "instance").string() + "\n"), std::string::npos) << record;
  }
}

}  // namespace
}  // namespace vantrel::game::cli
