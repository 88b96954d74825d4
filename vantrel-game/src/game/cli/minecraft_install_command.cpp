#include "game/cli/minecraft_install_command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/json/write.hpp"
#include "core/unicode.hpp"
#include "game/cli/current_folder.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "game/protocol/minecraft_install.hpp"
#include "game/protocol/modpack_request.hpp"
#include "supervisor/minecraft_fetch/fetch_notes.hpp"

namespace vantrel::game::cli {

const std::string_view minecraft_install_usage_text =
    R"(vantrel-game minecraft-install --server-dir <folder> --runtime-dir <folder> [options]

Installs a Minecraft Java server with its Java, Modrinth mods and modpack, and prints
the outcome as one JSON line; the install's progress goes to standard error.

Options:
  --server-dir <folder>        The server's folder; made when missing
  --runtime-dir <folder>       What all servers share: Java runtimes and the modpack
                               cache (modpacks-cache/)
  --type <loader>              vanilla (default), paper, spigot, bukkit, fabric, quilt,
                               forge or neoforge
  --version <v>                The Minecraft version (default: the newest release)
  --memory-mb <n>              The server's memory, for Forge and NeoForge (default 2048)
  --modrinth-projects <list>   Modrinth projects (project or project:version),
                               separated by commas
  --excluded-ids <list>        Modrinth projects not to install
  --modrinth-modpack <pack>    A Modrinth modpack link or .mrpack file
  --exclude-files <list>       The pack's mods to leave out, separated by commas
  --overrides-exclude <list>   The pack's override files to leave out (patterns)
  --no-auto-fix                Install exactly what was asked: no dependencies
                               followed, no client-only projects left out)";

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kInstallDefaultMemoryMb = 2048;

struct InstallWords {
  std::map<std::string, std::string, std::less<>> values;
  bool no_auto_fix = false;

  // The value of a name given with a non-empty value.
  [[nodiscard]] std::optional<std::string> given(std::string_view name) const {
    const auto found = values.find(name);
    if (found == values.end() || found->second.empty()) return std::nullopt;
    return found->second;
  }
  [[nodiscard]] std::string or_empty(std::string_view name) const {
    const auto found = values.find(name);
    return found == values.end() ? std::string() : found->second;
  }
};

// The options that take a value, without their "--".
constexpr std::array<std::string_view, 10> kInstallValueOptions{
    "server-dir",   "runtime-dir",      "type",          "version",          "memory-mb", "modrinth-projects",
    "excluded-ids", "modrinth-modpack", "exclude-files", "overrides-exclude"};

std::expected<InstallWords, std::string> read_install_words(const std::vector<std::string>& args) {
  InstallWords words;
  for (std::size_t at = 0; at < args.size(); ++at) {
    const std::string& word = args[at];
    if (word.size() < 2 || !word.starts_with("--")) {
      return std::unexpected(fmt::format("minecraft-install does not take {}.", word));
    }
    if (word == "--no-auto-fix") {
      words.no_auto_fix = true;
      continue;
    }
    const std::string name = word.substr(2);
    if (std::find(kInstallValueOptions.begin(), kInstallValueOptions.end(), name) == kInstallValueOptions.end()) {
      return std::unexpected(fmt::format("minecraft-install does not take {}.", word));
    }
    if (at + 1 >= args.size()) return std::unexpected(fmt::format("--{} needs a value.", name));
    words.values[name] = args[++at];
  }
  return words;
}

// Decimal digits with an optional "+" that fit 32 bits; anything else gives the default.
std::uint32_t install_memory_mb(const std::optional<std::string>& text) {
  if (!text) return kInstallDefaultMemoryMb;
  std::string_view digits = *text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kInstallDefaultMemoryMb;
  }
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return kInstallDefaultMemoryMb;
  return value;
}

protocol::Install install_request_of(const InstallWords& words, const fs::path& runtime_dir) {
  protocol::Install install;
  const std::optional<std::string> type = words.given("type");
  install.loader = type ? core::unicode::to_ascii_lower(*type) : std::string("vanilla");
  if (const auto found = words.values.find("version"); found != words.values.end()) install.version = found->second;
  const std::optional<std::string> projects = words.given("modrinth-projects");
  const std::optional<std::string> modpack = words.given("modrinth-modpack");
  if (projects || modpack) {
    install.mods = protocol::ModsRequest{.projects = projects.value_or(""),
                                         .excluded = words.or_empty("excluded-ids"),
                                         .no_auto_fix = words.no_auto_fix};
  }
  if (modpack) {
    protocol::ModpackRequest request;
    request.modpack = *modpack;
    request.cache_dir = runtime_dir / "modpacks-cache";
    request.exclude_files = words.or_empty("exclude-files");
    request.overrides_exclusions = words.or_empty("overrides-exclude");
    request.no_auto_fix = words.no_auto_fix;
    install.modpack = std::move(request);
  }
  install.java = protocol::JavaRequest{.runtime_dir = runtime_dir};
  return install;
}

core::json::Value failed_mods_json(const std::vector<minecraft_install::FailedMod>& failed) {
  core::json::Value list = core::json::Value::array();
  for (const auto& mod : failed) list.push_back(core::json::Value{{"reason", mod.reason}, {"slug", mod.slug}});
  return list;
}

}  // namespace

core::json::Value installed_server_json(const fs::path& server_folder,
                                        const minecraft_install::InstalledServer& installed) {
  fs::path jar = installed.jar_path;
  if (jar.is_absolute()) {
    const fs::path inside = jar.lexically_normal().lexically_relative(server_folder.lexically_normal());
    if (!inside.empty() && !inside.is_absolute() && *inside.begin() != "..") jar = inside;
  }
  std::string jar_text = jar.generic_string();
  std::replace(jar_text.begin(), jar_text.end(), '\\', '/');
  const minecraft_install::ModsInstallResult mods = installed.mods.value_or(minecraft_install::ModsInstallResult{});
  return core::json::Value{
      {"failed_mods", failed_mods_json(mods.failed)},
      {"installed_mods", mods.installed},
      {"jar_path", jar_text},
      {"java_args", installed.java_args.value_or(std::vector<std::string>{})},
      {"java_path", installed.java_path},
      {"loader", installed.loader},
      {"mc_version", installed.mc_version},
      {"success", true},
  };
}

std::expected<int, std::string> cli_minecraft_install(const std::vector<std::string>& args) {
  auto words = read_install_words(args);
  if (!words) return std::unexpected(std::move(words.error()));
  const std::optional<std::string> server_dir = words->given("server-dir");
  const std::optional<std::string> runtime_dir = words->given("runtime-dir");
  if (!server_dir || !runtime_dir) return std::unexpected(std::string("--server-dir and --runtime-dir are required."));

  // Loader installers run inside the server folder, where a relative Java path would lead
  // nowhere.
  const fs::path server_folder = from_current_folder(*server_dir);
  const protocol::Install install = install_request_of(*words, from_current_folder(*runtime_dir));
  const std::uint32_t memory_mb = install_memory_mb(words->given("memory-mb"));
  const minecraft_install::LogSink log = [](std::string_view line) {
    minecraft_client::write_standard_error_line(line);
  };
  // Whoever waits on the install in a terminal sees what it fetches and each retry, not
  // minutes of silence before a network failure.
  const supervisor::FetchNotes fetch_notes(log);
  auto installed = minecraft_install::install_minecraft_server(server_folder, install, std::string(), memory_mb, log,
                                                               [] { return false; });
  if (!installed) {
    const core::json::Value failure{{"error", installed.error()},
                                    {"failed_mods", core::json::Value::array()},
                                    {"installed_mods", core::json::Value::array()},
                                    {"success", false}};
    minecraft_client::write_standard_output_line(core::json::write_compact(failure));
    return 1;
  }
  minecraft_client::write_standard_output_line(
      core::json::write_compact(installed_server_json(server_folder, *installed)));
  return 0;
}

}  // namespace vantrel::game::cli
