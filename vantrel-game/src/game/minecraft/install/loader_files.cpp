#include "game/minecraft/install/loader_files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "core/json/lookup.hpp"
#include "core/minecraft/loader/loader_versions.hpp"
#include "core/unicode.hpp"
#include "game/minecraft/install/loader_record.hpp"
#include "game/minecraft/install/run_scripts.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;

bool loader_path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

template <class Test>
bool any_loader_entry(const fs::path& folder, Test&& test) {
  auto listing = supervisor::FolderListing::open(folder);
  if (!listing) return false;
  return test(*listing);
}

// The names of a folder's entries as text, invalid UTF-8 replaced.
template <class Visit>
void for_each_loader_entry_name(supervisor::FolderListing& listing, Visit&& visit) {
  while (auto raw = listing.next_raw_name()) {
    if (!visit(core::unicode::to_valid_utf8(*raw), *raw)) return;
  }
}

bool is_previous_loader_jar(const std::string& name) {
  if (name.ends_with(".jar") &&
      (name.starts_with("paper-") || name.starts_with("spigot_server-") || name.starts_with("craftbukkit_server-"))) {
    return true;
  }
  const std::string lower = core::unicode::to_lower(name);
  if (lower.starts_with("forge-") && lower.ends_with(".jar") && lower.find("installer") == std::string::npos) {
    return true;
  }
  return lower.starts_with("minecraft_server.") && lower.ends_with(".jar");
}

constexpr std::string_view kPreviousLoaderFiles[] = {
    "run.bat", "run.sh", "user_jvm_args.txt", "server.jar", "fabric-server-launch.jar", "quilt-server-launch.jar"};

}  // namespace

bool has_paper_jar_for(std::string_view mc_version, supervisor::FolderListing& listing) {
  const std::string prefix = fmt::format("paper-{}-", mc_version);
  bool found = false;
  for_each_loader_entry_name(listing, [&](const std::string& name, const std::string&) {
    found = name.starts_with(prefix) && name.ends_with(".jar");
    return !found;
  });
  return found;
}

bool has_entry_with_prefix(std::string_view mc_version, supervisor::FolderListing& listing) {
  const std::string prefix = fmt::format("{}-", mc_version);
  bool found = false;
  for_each_loader_entry_name(listing, [&](const std::string& name, const std::string&) {
    found = name.starts_with(prefix);
    return !found;
  });
  return found;
}

bool installed_loader_files_present(const fs::path& server_folder, std::string_view loader,
                                    std::string_view mc_version) {
  if (loader == "fabric" || loader == "quilt") {
    return loader_path_exists(server_folder / fmt::format("{}-server-launch.jar", loader));
  }
  if (loader == "spigot" || loader == "bukkit") {
    const std::string_view flavour = loader == "spigot" ? "spigot" : "craftbukkit";
    return loader_path_exists(server_folder / fmt::format("{}_server-{}.jar", flavour, mc_version));
  }
  if (loader == "paper") {
    return any_loader_entry(server_folder,
                            [&](supervisor::FolderListing& l) { return has_paper_jar_for(mc_version, l); });
  }
  if (loader == "forge") {
    if (auto build = run_script_mentions(server_folder, "minecraftforge/forge/")) {
      return build->substr(0, build->find('-')) == mc_version;
    }
    const fs::path libraries = server_folder / "libraries/net/minecraftforge/forge";
    return loader_path_exists(libraries) && any_loader_entry(libraries, [&](supervisor::FolderListing& l) {
             return has_entry_with_prefix(mc_version, l);
           });
  }
  if (loader == "neoforge") {
    const std::string prefix = core::minecraft::neoforge_build_prefix(mc_version);
    if (auto build = run_script_mentions(server_folder, "neoforged/neoforge/")) return build->starts_with(prefix);
    return any_loader_entry(server_folder / "libraries/net/neoforged/neoforge", [&](supervisor::FolderListing& l) {
      bool found = false;
      for_each_loader_entry_name(l, [&](const std::string& name, const std::string&) {
        found = name.starts_with(prefix);
        return !found;
      });
      return found;
    });
  }
  return false;
}

void remove_previous_loader_files(const fs::path& server_folder, const LogSink& log) {
  // The record is read before anything goes; one that cannot be read is moved aside.
  auto record = take_loader_record_for_update(server_folder, log);
  for (std::string_view name : kPreviousLoaderFiles) (void)::unlink((server_folder / name).c_str());
  const bool damaged_record_kept_in_place = !record.has_value();
  if (!damaged_record_kept_in_place) (void)::unlink((server_folder / loader_record_name).c_str());

  if (record && *record) {
    core::json::Value reduced = core::json::Value::object();
    for (std::string_view key : {"mods", "modpackFiles", "modpackProjects"}) {
      if (const core::json::Value* value = core::json::find_member(**record, key)) reduced[std::string(key)] = *value;
    }
    if (!reduced.empty()) (void)store_loader_record(server_folder, reduced);
  }

  std::error_code ignored;
  fs::remove_all(server_folder / "libraries", ignored);

  auto listing = supervisor::FolderListing::open(server_folder);
  if (!listing) return;
  for_each_loader_entry_name(*listing, [&](const std::string& name, const std::string& raw) {
    if (is_previous_loader_jar(name)) (void)::unlink((server_folder / raw).c_str());
    return true;
  });
}

std::optional<std::string> detect_installed_loader_version(const fs::path& server_folder, std::string_view loader) {
  if (loader == "fabric") {
    auto listing = supervisor::FolderListing::open(server_folder / "libraries/net/fabricmc/fabric-loader");
    if (!listing) return std::nullopt;
    auto first = listing->next_raw_name();
    if (!first || listing->next_raw_name()) return std::nullopt;
    return core::unicode::to_valid_utf8(*first);
  }
  if (loader == "forge") return run_script_mentions(server_folder, "minecraftforge/forge/");
  if (loader == "neoforge") return run_script_mentions(server_folder, "neoforged/neoforge/");
  return std::nullopt;
}

}  // namespace vantrel::game::minecraft_install
