#include "game/host/backup/exclusions.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "core/unicode.hpp"
#include "game/host/backup/world_folder.hpp"
#include "game/minecraft/install/loader_record.hpp"
#include "game/minecraft/modpack/modpack_staging.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/restic/restore/journal.hpp"

namespace vantrel::game::host_reports {
namespace {

namespace fs = std::filesystem;
namespace restic = supervisor::restic;
using core::json::Value;

bool exclusion_covers(const BackupExclusion& exclusion, std::string_view below) {
  return exclusion_cover(exclusion, below).has_value();
}

}  // namespace

std::string backup_path_text(const fs::path& path) { return core::unicode::to_valid_utf8(path.native()); }

std::optional<std::size_t> exclusion_cover(const BackupExclusion& exclusion, std::string_view below) {
  for (std::size_t start = 0; start <= below.size();) {
    std::size_t end = below.find('/', start);
    if (end == std::string_view::npos) end = below.size();
    const std::string name(below.substr(start, end - start));
    if (::fnmatch(exclusion.pattern.c_str(), name.c_str(), 0) == 0) return end;
    if (!exclusion.anywhere) return std::nullopt;
    start = end + 1;
  }
  return std::nullopt;
}

std::vector<BackupExclusion> backup_exclusions(const fs::path& folder) {
  std::vector<BackupExclusion> exclusions;
  for (const std::string_view name :
       {std::string_view("logs"), std::string_view("cache"), std::string_view("crash-reports"),
        std::string_view("wireproxy.conf"), std::string_view(".vantrel-restore.json"), restic::restore_journal_name}) {
    exclusions.push_back({std::string(name), false});
  }
  // A modpack's staging folder outlives only an install that was killed; the next install
  // clears it.
  for (const std::string_view pattern :
       {std::string_view("*.vantrel-restoring"), std::string_view("*.vantrel-replaced"),
        minecraft_modpack::kModpackStagingFolder}) {
    exclusions.push_back({std::string(pattern), true});
  }
  for (const auto& path : loader_exclusions(folder.string())) {
    exclusions.push_back({fs::path(path).filename().string(), false});
  }
  const auto world = server_world_paths(folder);
  std::erase_if(exclusions, [&](const BackupExclusion& exclusion) {
    return std::any_of(world.begin(), world.end(),
                       [&](const std::string& part) { return exclusion_covers(exclusion, part); });
  });
  return exclusions;
}

std::vector<std::string> loader_exclusions(const std::string& folder) {
  const fs::path base(folder);
  std::error_code error;
  (void)fs::status(base / "bedrock_server.exe", error);
  const bool bedrock = !error && fs::exists(base / "bedrock_server.exe", error);
  std::optional<std::string> loader;
  if (const auto text = supervisor::read_record_file(base / minecraft_install::loader_record_name,
                                                     minecraft_install::loader_record_limit)) {
    const auto record = Value::parse(*text, nullptr, false);
    if (record.is_object() && record.contains("loader") && record["loader"].is_string()) {
      loader = record["loader"].get<std::string>();
    }
  }
  std::vector<std::string_view> names;
  if (loader && !bedrock) {
    if (*loader == "vanilla") names = {"server.jar", "libraries", "versions"};
    if (*loader == "paper") names = {"paper-*.jar", "libraries", "versions"};
    if (*loader == "fabric") names = {"server.jar", "fabric-server-launch.jar", "libraries", "versions", ".fabric"};
    if (*loader == "quilt") names = {"server.jar", "quilt-server-launch.jar", "libraries", "versions", ".quilt"};
    if (*loader == "forge") {
      names = {"run.bat", "run.sh", "user_jvm_args.txt", "libraries", "forge-*.jar", "minecraft_server.*.jar"};
    }
    if (*loader == "neoforge") names = {"run.bat", "run.sh", "user_jvm_args.txt", "libraries"};
  } else if (bedrock) {
    names = {"bedrock_server.exe", "*.dll"};
  }
  std::vector<std::string> paths;
  for (const auto name : names) paths.push_back(backup_path_text(base / name));
  return paths;
}

}  // namespace vantrel::game::host_reports
