#include "core/engine/import/valheim.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "core/config/ini.hpp"
#include "core/engine/import/valheim_saves.hpp"
#include "core/engine/import/world_paths.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine::world_import {

namespace {

constexpr std::size_t kMostValheimWorlds = 32;
constexpr std::int32_t kNewestTestedWorldVersion = 41;
constexpr std::string_view kTestedValheimRelease = "1.0.17";
constexpr std::string_view kServerWorldsFolder = "save/worlds_local";
constexpr std::string_view kValheimDetailSeparator = " \u00b7 ";

constexpr std::string_view kNotAValheimWorld = "This isn't a Valheim world Vantrel can read.";
constexpr std::string_view kNoValheimWorld =
    "There is no Valheim world in what you picked. A world is a folder in worlds_local, or a .fwl file with its .db "
    "from before Valheim 1.0.";

bool contains_backup_auto(std::string_view name) {
  return unicode::to_ascii_lower(name).find("_backup_auto") != std::string::npos;
}

ImportOutcome refuse_valheim(ImportRefusalCode code, std::string_view message) {
  return import_outcome::Refuse{{code, std::string(message)}};
}

bool is_complete_save_file(std::span<const PickEntry> entries, std::string_view folder, std::string_view path) {
  const auto save = parse_save_generation(last_path_part(path));
  return save && save_file_listed(entries, folder, save->generation, "fwl2") &&
         save_file_listed(entries, folder, save->generation, "db2") &&
         save_file_listed(entries, folder, save->generation, "ok");
}

std::vector<ValheimWorld> folder_worlds(const WorldPick& pick) {
  std::vector<std::string> folders;
  for (const PickEntry& entry : pick.entries) {
    if (is_left_out_valheim_path(entry.path) || !parse_save_generation(last_path_part(entry.path))) continue;
    folders.push_back(parent_path_text(entry.path));
  }
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

  std::vector<ValheimWorld> worlds;
  for (const std::string& folder : folders) {
    const std::string location = folder.empty() ? pick.name.value_or("") : last_path_part(folder);
    if (contains_backup_auto(location)) continue;
    std::optional<std::uint64_t> complete;
    for (const PickEntry& entry : pick.entries) {
      if (is_left_out_valheim_path(entry.path) || parent_path_text(entry.path) != folder) continue;
      if (is_complete_save_file(pick.entries, folder, entry.path)) {
        complete = parse_save_generation(last_path_part(entry.path))->generation;
        break;
      }
    }
    if (!complete) continue;
    const std::uint64_t generation = latest_complete_generation(pick.entries, folder, *complete);
    std::uint64_t size = 0;
    for (const PickEntry& entry : pick.entries) {
      if (is_world_folder_file(folder, generation, entry.path)) size += entry.size;
    }
    worlds.push_back(describe_valheim_world(location, ValheimFolderLocation{folder, generation}, size));
  }
  return worlds;
}

std::vector<ValheimWorld> pre_release_worlds(const WorldPick& pick) {
  std::vector<ValheimWorld> worlds;
  for (const PickEntry& entry : pick.entries) {
    if (is_left_out_valheim_path(entry.path) || !unicode::to_ascii_lower(entry.path).ends_with(".fwl")) continue;
    const std::string file = last_path_part(entry.path);
    const std::string location = file.substr(0, file.size() - 4);
    if (contains_backup_auto(location)) continue;
    const auto db = find_valheim_db(pick.entries, entry.path);
    if (!db) continue;
    worlds.push_back(
        describe_valheim_world(location, ValheimFileLocation{entry.path, db->path}, entry.size + db->size));
  }
  return worlds;
}

// Why the pick holds no world, as precisely as its files tell.
ImportOutcome refuse_without_world(const WorldPick& pick) {
  for (const PickEntry& entry : pick.entries) {
    if (unicode::to_ascii_lower(last_path_part(entry.path)) == "containers.index") {
      return refuse_valheim(ImportRefusalCode::unsupported_world,
                            "This looks like a Game Pass (Xbox app) save. Valheim keeps those in a container Vantrel "
                            "can't read. Vantrel can import a world from Valheim's worlds_local folder on Steam, or "
                            "from another server's save folder.");
    }
  }
  for (const PickEntry& entry : pick.entries) {
    if (is_left_out_valheim_path(entry.path)) continue;
    const auto save = parse_save_generation(last_path_part(entry.path));
    if (save && save->rest == "fwl2") {
      return refuse_valheim(ImportRefusalCode::read_failed,
                            "This world was never saved, so there is nothing in it to import. Start it in Valheim, "
                            "play for a moment, save, and pick it again.");
    }
  }
  for (const PickEntry& entry : pick.entries) {
    if (is_left_out_valheim_path(entry.path) || !unicode::to_ascii_lower(entry.path).ends_with(".fwl")) continue;
    if (contains_backup_auto(last_path_part(entry.path)) || find_valheim_db(pick.entries, entry.path)) continue;
    return refuse_valheim(ImportRefusalCode::read_failed,
                          "This world's .db file isn't with its .fwl file, and the .db is the world itself. Pick the "
                          "folder that holds both.");
  }
  for (const PickEntry& entry : pick.entries) {
    if (unicode::to_ascii_lower(last_path_part(entry.path)).ends_with(".fwl.old")) {
      return refuse_valheim(ImportRefusalCode::no_world,
                            "There is only an older copy of a world here (a .fwl.old file). To use it, copy its "
                            ".fwl.old and .db.old files, rename the copies to end in .fwl and .db, and pick them "
                            "again.");
    }
  }
  for (const PickEntry& entry : pick.entries) {
    const std::string file = unicode::to_ascii_lower(last_path_part(entry.path));
    if (file.ends_with(".fch") || file.find(".fch.") != std::string::npos) {
      return refuse_valheim(ImportRefusalCode::no_world,
                            "This is a Valheim character, not a world. Characters stay on each player's computer. "
                            "Pick the world's folder in worlds_local instead.");
    }
  }
  return refuse_valheim(ImportRefusalCode::no_world, kNoValheimWorld);
}

std::string_view contents_at(const WorldPick& pick, const std::string& path) {
  auto found = pick.contents.find(path);
  return found == pick.contents.end() ? std::string_view{} : std::string_view(found->second);
}

bool is_folder_world(const ValheimWorld& world) {
  return std::holds_alternative<ValheimFolderLocation>(world.location);
}

// The header's seed name and world name, when they can be shown.
bool shows_well(std::string_view text) { return !text.empty() && !config::has_control_char(text); }

ImportCandidate valheim_candidate(const WorldPick& pick, const ValheimWorld& world) {
  ImportCandidate candidate;
  candidate.id = valheim_metadata_path(world);
  candidate.size_bytes = world.size;
  auto header = read_fwl_header(contents_at(pick, candidate.id));
  if (!header) {
    candidate.label = world.name.empty() ? last_path_part(candidate.id) : world.name;
    candidate.detail = "Not a world Vantrel can read";
    return candidate;
  }
  candidate.label = shows_well(header->name) ? header->name : world.name;
  std::vector<std::string> parts;
  parts.emplace_back(is_folder_world(world) ? "Valheim 1.0" : "Before 1.0");
  if (std::holds_alternative<valheim_backup::Undated>(world.backup)) parts.emplace_back("Backup");
  if (const auto* dated = std::get_if<valheim_backup::Dated>(&world.backup)) {
    parts.push_back(fmt::format("Backup from {}", dated->date));
  }
  if (shows_well(header->seed_name)) parts.push_back(fmt::format("Seed {}", header->seed_name));
  parts.push_back(format_size_text(world.size));
  candidate.detail = fmt::format("{}", fmt::join(parts, kValheimDetailSeparator));
  return candidate;
}

ImportOutcome stage_valheim_world(const WorldPick& pick, const ImportOptions& options, const ValheimWorld& world) {
  const auto requests = valheim_file_requests(world);
  auto header = read_fwl_header(contents_at(pick, requests[0].path));
  if (!header && header.error() == HeaderFailure::not_a_world) {
    return refuse_valheim(ImportRefusalCode::unsupported_world, kNotAValheimWorld);
  }
  if (!header) {
    return refuse_valheim(ImportRefusalCode::read_failed,
                          "This world's files are incomplete. Copy the world again and retry.");
  }
  const bool folder_world = is_folder_world(world);
  const std::string_view second = contents_at(pick, requests[1].path);
  if (second.size() < 4) {
    return refuse_valheim(ImportRefusalCode::read_failed,
                          folder_world ? "This world's last save didn't finish. Open it in Valheim or on its server, "
                                         "let it save, and pick it again."
                                       : "This world's .db file is empty or incomplete. Copy the world again and "
                                         "retry.");
  }
  std::size_t at = 0;
  const std::uint32_t first_number = *read_u32_le(second, at);
  if (first_number < 1 || first_number > 1000) {
    return refuse_valheim(ImportRefusalCode::unsupported_world, kNotAValheimWorld);
  }

  std::string server_name = world.name;
  if (folder_world && std::get<ValheimFolderLocation>(world.location).folder.empty() &&
      is_usable_world_name(header->name)) {
    server_name = header->name;
  }
  if (!is_usable_world_name(server_name)) {
    return refuse_valheim(ImportRefusalCode::unsupported_world,
                          "This world's name can't be used for a server. Rename its folder or files to plain letters "
                          "and numbers, and pick it again.");
  }

  StagePlan plan;
  if (header->version > kNewestTestedWorldVersion) {
    if (options.runtime_version == kTestedValheimRelease) {
      return refuse_valheim(ImportRefusalCode::too_new,
                            fmt::format("This world was saved by a newer version of Valheim than this server runs "
                                        "({}). Choose a newer server version, or import an older copy of the world.",
                                        kTestedValheimRelease));
    }
    plan.warnings.emplace_back(
        "This world was saved by a newer version of Valheim than Vantrel has tested. If the server won't start, "
        "choose the newest server version.");
  }
  if (!folder_world) {
    plan.warnings.emplace_back(
        "This world is from before Valheim 1.0. The server converts it the first time it starts, which can take "
        "several minutes, and the converted world can't go back to an older Valheim.");
  }
  if (std::holds_alternative<valheim_backup::Undated>(world.backup)) {
    plan.warnings.emplace_back("This is a backup copy of a world. Anything built after it was made isn't in it.");
  }
  if (const auto* dated = std::get_if<valheim_backup::Dated>(&world.backup)) {
    plan.warnings.push_back(
        fmt::format("This is a backup Valheim made on {}. Anything built after that isn't in it.", dated->date));
  }

  if (const auto* folder = std::get_if<ValheimFolderLocation>(&world.location)) {
    plan.copies = valheim_folder_copies(pick.entries, folder->folder, folder->generation, server_name);
  } else {
    const auto& files = std::get<ValheimFileLocation>(world.location);
    plan.copies.push_back(FileCopy{files.fwl, fmt::format("{}/{}.fwl", kServerWorldsFolder, server_name)});
    plan.copies.push_back(FileCopy{files.db, fmt::format("{}/{}.db", kServerWorldsFolder, server_name)});
  }
  plan.present = {fmt::format("{}/{}", kServerWorldsFolder, server_name),
                  fmt::format("{}/{}.fwl", kServerWorldsFolder, server_name)};
  plan.settings.emplace("worldName", json::Value(server_name));

  World shown;
  shown.name = shows_well(header->name) ? header->name : world.name;
  shown.facts.push_back(Fact{"Format", folder_world ? "Valheim 1.0" : "From before Valheim 1.0"});
  if (const auto* dated = std::get_if<valheim_backup::Dated>(&world.backup)) {
    shown.facts.push_back(Fact{"Backup from", dated->date});
  }
  if (shows_well(header->seed_name)) shown.facts.push_back(Fact{"Seed", header->seed_name});
  shown.facts.push_back(Fact{"Size", format_size_text(world.size)});
  plan.world = std::move(shown);
  return import_outcome::Stage{std::move(plan)};
}

}  // namespace

std::vector<FileCopy> valheim_folder_copies(std::span<const PickEntry> entries, std::string_view folder,
                                            std::uint64_t generation, std::string_view server_name) {
  std::vector<FileCopy> copies;
  for (const PickEntry& entry : entries) {
    if (auto relative = is_world_folder_file(folder, generation, entry.path)) {
      copies.push_back(FileCopy{entry.path, fmt::format("{}/{}/{}", kServerWorldsFolder, server_name, *relative)});
    }
  }
  return copies;
}

ImportOutcome import_valheim_world(const WorldPick& pick, const ImportOptions& options) {
  std::vector<ValheimWorld> worlds = folder_worlds(pick);
  std::vector<ValheimWorld> old_worlds = pre_release_worlds(pick);
  std::move(old_worlds.begin(), old_worlds.end(), std::back_inserter(worlds));
  if (worlds.empty()) return refuse_without_world(pick);

  // A world and the backups Valheim made of it are offered once, as the world.
  std::set<std::string> present_names;
  for (const ValheimWorld& world : worlds) {
    if (std::holds_alternative<valheim_backup::None>(world.backup))
      present_names.insert(unicode::to_ascii_lower(world.name));
  }
  std::erase_if(worlds, [&](const ValheimWorld& world) {
    return world.base && present_names.contains(unicode::to_ascii_lower(*world.base));
  });

  std::stable_sort(worlds.begin(), worlds.end(), valheim_world_order);
  if (options.world) {
    std::vector<std::string> ids;
    for (const ValheimWorld& world : worlds) ids.push_back(valheim_metadata_path(world));
    if (std::find(ids.begin(), ids.end(), *options.world) == ids.end()) {
      return import_outcome::Refuse{unmatched_world_refusal(*options.world, ids)};
    }
    std::erase_if(worlds, [&](const ValheimWorld& world) { return valheim_metadata_path(world) != *options.world; });
  }
  if (worlds.size() > kMostValheimWorlds) worlds.resize(kMostValheimWorlds);

  std::vector<FileRequest> requests;
  for (const ValheimWorld& world : worlds) {
    for (FileRequest& request : valheim_file_requests(world)) {
      if (!pick.contents.contains(request.path)) requests.push_back(std::move(request));
    }
  }
  if (!requests.empty()) return import_outcome::NeedFiles{std::move(requests)};

  if (worlds.size() >= 2) {
    import_outcome::Choose choose;
    for (const ValheimWorld& world : worlds) choose.candidates.push_back(valheim_candidate(pick, world));
    return choose;
  }
  return stage_valheim_world(pick, options, worlds.front());
}

}  // namespace vantrel::core::engine::world_import
