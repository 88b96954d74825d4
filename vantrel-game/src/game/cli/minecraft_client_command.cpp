#include "game/cli/minecraft_client_command.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "core/minecraft/rule_evaluation.hpp"
#include "core/minecraft/servers_dat.hpp"
#include "core/unicode.hpp"
#include "game/cli/current_folder.hpp"
#include "game/minecraft/client/client_assets.hpp"
#include "game/minecraft/client/client_launch.hpp"
#include "game/minecraft/client/client_mod_steps.hpp"
#include "game/minecraft/client/install_client.hpp"
#include "game/minecraft/client/install_options.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "game/minecraft/client/launch_game.hpp"
#include "game/minecraft/client/load_installed_version.hpp"
#include "game/minecraft/client/player_options.hpp"
#include "game/minecraft/client/version_paths.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::cli {

const std::string_view minecraft_client_usage_text =
    R"(vantrel-game minecraft-client install --base-dir <folder> --version <v> [options]
vantrel-game minecraft-client launch|command --base-dir <folder> --version <v>
                              --instance-dir <folder> --java <path> [options]

install installs a Minecraft Java client version with its loader, libraries and
assets and prints one JSON line; launch starts it, with the player's name, uuid and
accessToken as JSON on standard input; command prints the command line launch would
run, the access token hidden.

Options:
  --base-dir <folder>        The launcher folder: versions, libraries, assets
  --version <v>              The Minecraft version
  --loader <loader>          vanilla (default), fabric, quilt, forge or neoforge
  --loader-version <v>       The loader build (default: one that suits the version)
  --modpack <pack>           A Modrinth modpack link or .mrpack file, whose version
                             and loader are used (needs --instance-dir)
  --exclude-files <json>     With --modpack: a JSON array of mod files to leave out
  --instance-dir <folder>    The game's own folder: mods, settings, server list
  --mods-file <json>         A file holding the JSON list of mods the game must have
  --server-name <name>       With --server-address: the game's one listed server
  --server-address <addr>
  --runtime-dir <folder>     Where the Java runtimes are provisioned
  --java <path>              The Java to run (with --runtime-dir: the Java to prefer)
  --java-arch <arch>         The architecture for the version's rules (default amd64)
  --join-address <host>      launch, command: the server to join on start
  --join-port <port>
  --width <n>, --height <n>  launch, command: the window's size
  --memory-mb <n>            launch, command: the game's memory (default 4096)
  --jvm-args <text>          launch, command: more Java arguments, separated by spaces)";

namespace {

namespace fs = std::filesystem;
namespace mc = minecraft_client;

using ClientOptionMap = std::map<std::string, std::string, std::less<>>;

// Every option of the command, without its "--"; each takes a value.
constexpr std::array<std::string_view, 19> kClientOptions{
    "base-dir",    "modpack",      "instance-dir",  "version",   "loader",      "loader-version", "java-arch",
    "runtime-dir", "java",         "exclude-files", "mods-file", "server-name", "server-address", "width",
    "height",      "join-address", "join-port",     "memory-mb", "jvm-args"};

const ClientOptionMap::mapped_type* client_option(const ClientOptionMap& options, std::string_view name) {
  const auto found = options.find(name);
  return found == options.end() ? nullptr : &found->second;
}

std::optional<std::string> client_option_value(const ClientOptionMap& options, std::string_view name) {
  if (const auto* value = client_option(options, name)) return *value;
  return std::nullopt;
}

bool is_client_loader_word(std::string_view loader) {
  return loader == "vanilla" || loader == "fabric" || loader == "quilt" || loader == "forge" || loader == "neoforge";
}

// One or more decimal digits after an optional "+", fitting the type.
template <typename Number>
std::optional<Number> client_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  Number value{};
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Pieces between runs of Unicode white space; no quoting.
std::vector<std::string> split_client_jvm_args(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (std::size_t at = 0; at < text.size();) {
    const core::unicode::Decoded decoded = core::unicode::decode_at(text, at);
    const std::size_t length = std::max<std::size_t>(decoded.length, 1);
    if (decoded.valid && core::unicode::is_white_space(decoded.scalar)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece.append(text.substr(at, length));
    }
    at += length;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::expected<void, std::string> create_client_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("{}: {}", mc::path_to_string(folder), error.message()));
  return {};
}

std::expected<std::string, std::string> read_client_file(const fs::path& path) {
  const supervisor::unique_fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(fmt::format("{}: {}", mc::path_to_string(path), supervisor::os_error_text(errno)));
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return std::unexpected(fmt::format("{}: {}", mc::path_to_string(path), supervisor::os_error_text(errno)));
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

struct SettledClient {
  std::string game_version;
  std::string loader;
  std::optional<std::string> loader_version;
};

// The modpack's files in the instance and what it is for; exits with 3 for a loader no
// launcher here installs.
std::expected<SettledClient, std::string> settle_client_modpack(const ClientOptionMap& options,
                                                                const std::string& modpack, const fs::path& base,
                                                                const mc::ClientModSteps& steps, bool& unsupported) {
  const std::optional<std::string> instance = client_option_value(options, "instance-dir");
  if (!instance) return std::unexpected(std::string("--instance-dir is required with --modpack."));
  auto pack = steps.resolve_modpack(modpack, base);
  if (!pack) return std::unexpected(std::move(pack.error()));
  if (!is_client_loader_word(pack->requirements.loader)) {
    core::json::Value line{{"unsupported", pack->requirements.loader}};
    mc::write_standard_output_line(core::json::write_compact(line));
    unsupported = true;
    return std::unexpected(std::string());
  }
  auto installed = steps.install_modpack(*pack, *instance);
  if (!installed) return std::unexpected(std::move(installed.error()));
  std::vector<std::string> excluded;
  if (const std::optional<std::string> names = client_option_value(options, "exclude-files")) {
    auto list = core::json::read_from_text<std::vector<std::string>>(*names);
    if (!list) return std::unexpected(fmt::format("--exclude-files is not a list of names: {}", list.error().text()));
    excluded = std::move(*list);
  }
  steps.exclude_pack_mods(*instance, excluded);
  SettledClient settled{installed->mc_version, installed->loader, installed->loader_version};
  if (!settled.loader_version) settled.loader_version = client_option_value(options, "loader-version");
  return settled;
}

// Steps 6 to 8: the folder, the player's settings, the mods and the server list; and the
// sounds of a version old enough to read them from the instance.
std::expected<void, std::string> prepare_client_instance(const ClientOptionMap& options, const fs::path& instance,
                                                         const SettledClient& settled, bool with_modpack,
                                                         const mc::ClientModSteps& steps, const fs::path& base,
                                                         const mc::InstalledVersion& installed) {
  if (auto made = create_client_folder(instance); !made) return made;
  if (auto placed = mc::place_legacy_resources(base, installed.info, instance); !placed) return placed;
  if (mc::copy_player_options(instance, settled.game_version)) {
    mc::write_standard_error_line("Settings and keybindings copied from your Minecraft.");
  }
  if (const std::optional<std::string> mods_file = client_option_value(options, "mods-file")) {
    auto text = read_client_file(*mods_file);
    if (!text) return std::unexpected(std::move(text.error()));
    auto mods = mc::read_client_mods_file(*text);
    if (!mods) return std::unexpected(fmt::format("{} is not a list of mods: {}", *mods_file, mods.error()));
    if (with_modpack) {
      if (auto downloaded = steps.download_mods(instance, *mods); !downloaded) return downloaded;
    } else {
      auto synced = steps.sync_mods(instance, *mods);
      if (!synced) return std::unexpected(std::move(synced.error()));
      if ((settled.loader == "fabric" || settled.loader == "quilt") && synced->size() >= 2) {
        mc::emit_install_progress(core::json::Value{{"stage", "compat-check"}});
        steps.resolve_mods(instance, *synced, settled.loader, settled.game_version);
      }
    }
  }
  const std::optional<std::string> server_name = client_option_value(options, "server-name");
  const std::optional<std::string> server_address = client_option_value(options, "server-address");
  if (server_name && server_address) {
    if (auto made = create_client_folder(instance); !made) return made;
    if (auto written = supervisor::write_whole_file(instance / "servers.dat",
                                                    core::minecraft::build_servers_dat(*server_name, *server_address));
        !written) {
      return std::unexpected(
          fmt::format("servers.dat could not be written: {}", std::system_category().message(written.error())));
    }
  }
  return {};
}

void print_client_install_result(const SettledClient& settled, const mc::InstalledVersion& installed) {
  core::json::Value line{{"gameVersion", settled.game_version},
                         {"javaPath", nullptr},
                         {"loader", settled.loader},
                         {"loaderVersion", nullptr},
                         {"versionId", installed.versionId}};
  if (installed.javaPath) line["javaPath"] = mc::path_to_string(*installed.javaPath);
  if (installed.loaderVersion) line["loaderVersion"] = *installed.loaderVersion;
  mc::write_standard_output_line(core::json::write_compact(line));
}

// `launch` and `command` once the version is there.
std::expected<int, std::string> run_client_game(std::string_view action, const ClientOptionMap& options,
                                                const SettledClient& settled, const fs::path& base_given,
                                                const core::minecraft::HostPlatform& platform,
                                                const mc::InstalledVersion& installed) {
  const std::optional<std::string> java_given = client_option_value(options, "java");
  if (!java_given) return std::unexpected(std::string("--java is required to launch."));
  const std::optional<std::string> instance_given = client_option_value(options, "instance-dir");
  if (!instance_given) return std::unexpected(std::string("--instance-dir is required to launch."));
  // A bare program name is looked up on PATH; a path with a folder in it is a file here.
  const std::string java =
      java_given->find('/') == std::string::npos ? *java_given : from_current_folder(*java_given).string();
  // The game runs in the instance folder, where a relative path would name something else.
  const fs::path base = from_current_folder(base_given);
  const fs::path instance = from_current_folder(*instance_given);
  if (auto made = create_client_folder(instance); !made) return std::unexpected(std::move(made.error()));
  auto player = mc::read_client_player();
  if (!player) return std::unexpected(std::move(player.error()));

  mc::ClientLaunchOptions launch;
  const auto width = client_number<std::uint32_t>(client_option_value(options, "width"));
  const auto height = client_number<std::uint32_t>(client_option_value(options, "height"));
  if (width && height) launch.resolution = std::pair{*width, *height};
  if (const std::optional<std::string> address = client_option_value(options, "join-address")) {
    launch.join = mc::JoinTarget{*address, client_number<std::uint16_t>(client_option_value(options, "join-port"))};
  }
  launch.memoryMb = client_number<std::uint32_t>(client_option_value(options, "memory-mb")).value_or(4096);
  if (const std::optional<std::string> extra = client_option_value(options, "jvm-args")) {
    launch.jvmArgs = split_client_jvm_args(*extra);
  }
  launch.loader = settled.loader;
  launch.baseDir = base;
  launch.instanceDir = instance;
  launch.gameAssets = mc::legacy_assets_folder(base, installed.info, instance);
  launch.gameVersion = settled.game_version;
  launch.version = installed;
  launch.player = std::move(*player);
  launch.platform = platform;
  std::vector<std::string> args = mc::build_client_launch_args(launch);

  if (action == "command") {
    mc::print_client_command(java, args, launch.player.accessToken);
    return 0;
  }
  return mc::launch_client_game(java, std::move(args), instance);
}

}  // namespace

std::expected<int, std::string> cli_minecraft_client(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(std::string("minecraft-client needs install or launch."));
  const std::string& action = args.front();
  const bool known_action = action == "install" || action == "launch" || action == "command";
  ClientOptionMap options;
  for (std::size_t at = 1; at < args.size(); ++at) {
    const std::string& word = args[at];
    if (word.size() < 2 || !word.starts_with("--")) {
      return std::unexpected(fmt::format("minecraft-client does not take {}.", word));
    }
    const std::string name = word.substr(2);
    if (std::find(kClientOptions.begin(), kClientOptions.end(), name) == kClientOptions.end()) {
      return std::unexpected(fmt::format("minecraft-client does not take {}.", word));
    }
    if (at + 1 >= args.size()) return std::unexpected(fmt::format("--{} needs a value.", name));
    options[name] = args[++at];
  }
  if (action == "install") mc::set_install_progress_enabled(true);
  const std::optional<std::string> base_text = client_option_value(options, "base-dir");
  if (!base_text) return std::unexpected(std::string("--base-dir is required."));
  // A mistyped action must not download, rewrite the server list or remove mods first.
  if (!known_action) {
    return std::unexpected(fmt::format("minecraft-client does not know {}.", action));
  }
  const fs::path base = *base_text;
  const mc::ClientModSteps steps = mc::client_mod_steps();

  const std::optional<std::string> modpack = client_option_value(options, "modpack");
  SettledClient settled;
  if (modpack) {
    bool unsupported = false;
    auto from_pack = settle_client_modpack(options, *modpack, base, steps, unsupported);
    if (unsupported) return 3;
    if (!from_pack) return std::unexpected(std::move(from_pack.error()));
    settled = std::move(*from_pack);
  } else {
    const std::optional<std::string> version = client_option_value(options, "version");
    if (!version) return std::unexpected(std::string("--version is required."));
    settled = SettledClient{*version, client_option_value(options, "loader").value_or("vanilla"),
                            client_option_value(options, "loader-version")};
  }

  const std::optional<std::string> java_arch = client_option_value(options, "java-arch");
  const core::minecraft::HostPlatform platform =
      core::minecraft::client_host_platform(java_arch ? std::optional<std::string_view>(*java_arch) : std::nullopt);
  mc::ClientInstallOptions request;
  request.baseDir = base;
  request.gameVersion = settled.game_version;
  request.loader = settled.loader;
  request.platform = platform;
  request.metaBaseUrl = mc::launcher_meta_base_url();
  request.loaderVersion = settled.loader_version;
  if (const std::optional<std::string> runtime = client_option_value(options, "runtime-dir")) {
    request.runtimeDir = *runtime;
    if (const std::optional<std::string> java = client_option_value(options, "java")) request.java = *java;
  }

  std::optional<mc::InstalledVersion> installed;
  if (action != "install" && !modpack && (settled.loader == "vanilla" || settled.loader_version)) {
    // The stored version is looked for only where an install would have put it.
    auto id = mc::version_id_with_build(settled.game_version, settled.loader_version);
    if (!id) return std::unexpected(std::move(id.error()));
    installed = mc::load_installed_version(base, settled.game_version, settled.loader_version);
  }
  if (!installed) {
    auto made = mc::install_client_version(request, mc::standard_error_progress());
    if (!made) return std::unexpected(std::move(made.error()));
    installed = std::move(*made);
  }

  if (const std::optional<std::string> instance = client_option_value(options, "instance-dir")) {
    if (auto prepared =
            prepare_client_instance(options, *instance, settled, modpack.has_value(), steps, base, *installed);
        !prepared) {
      return std::unexpected(std::move(prepared.error()));
    }
  }

  if (action == "install") {
    print_client_install_result(settled, *installed);
    return 0;
  }
  return run_client_game(action, options, settled, base, platform, *installed);
}

}  // namespace vantrel::game::cli
