#include "core/engine/import/hytale.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/config/ini.hpp"
#include "core/engine/import/world_paths.hpp"
#include "core/json/parse.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine::world_import {

namespace {

constexpr std::uint64_t kHytaleConfigBytes = 262144;
constexpr std::size_t kMostUniverses = 32;
constexpr std::int64_t kFirstUntestedWorldVersion = 5;
constexpr std::string_view kNoHytaleWorld =
    "There is no Hytale world in what you picked. A world is a universe folder holding worlds/<name>/config.json, "
    "from a server or from Hytale's Saves folder.";

// The rest of `path` below the folder `folder` (every path lies below the empty folder).
std::optional<std::string_view> rest_below(std::string_view path, std::string_view folder) {
  if (folder.empty()) return path;
  if (path.size() <= folder.size() || !path.starts_with(folder) || path[folder.size()] != '/') return std::nullopt;
  return path.substr(folder.size() + 1);
}

bool is_credential_part(std::string_view part) {
  const std::string lower = unicode::to_ascii_lower(part);
  const std::string_view p = lower;
  return p == "account.dat" || p == "auth.enc" || p == "auth.key" || (p.size() >= 5 && p.ends_with(".keys")) ||
         (p.size() >= 4 && (p.ends_with(".key") || p.ends_with(".enc"))) || p.starts_with("keyutil_") ||
         p.starts_with("client_metadata");
}

bool stays_behind(std::string_view path) { return is_credential_path(path) || is_backup_file(path); }

// The folder in which a server keeps its own files beside the universe.
std::string server_base_of(std::string_view root) {
  if (unicode::to_ascii_lower(last_path_part(root)) == "universe") return parent_path_text(root);
  return std::string(root);
}

std::string world_config_path(std::string_view root, std::string_view world) {
  return join_path_text(root, fmt::format("worlds/{}/config.json", world));
}

std::string players_detail(std::size_t players) {
  return players == 1 ? std::string("1 player") : fmt::format("{} players", players);
}

std::optional<json::Value> parsed_contents(const WorldPick& pick, const std::string& path) {
  auto found = pick.contents.find(path);
  if (found == pick.contents.end()) return std::nullopt;
  auto value = json::parse_value(found->second);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string default_world(const WorldPick& pick, const std::string& server_config,
                          const std::vector<std::string>& names) {
  if (auto config = parsed_contents(pick, server_config); config && config->is_object()) {
    auto defaults = config->find("Defaults");
    if (defaults != config->end() && defaults->is_object()) {
      auto world = defaults->find("World");
      if (world != defaults->end() && world->is_string() &&
          std::find(names.begin(), names.end(), world->get<std::string>()) != names.end()) {
        return world->get<std::string>();
      }
    }
  }
  if (std::find(names.begin(), names.end(), "default") != names.end()) return "default";
  return names.front();
}

void add_world_warnings(const WorldPick& pick, std::string_view root, const std::vector<std::string>& names,
                        std::vector<std::string>& warnings) {
  for (const std::string& name : names) {
    auto config = parsed_contents(pick, world_config_path(root, name));
    if (!config || !config->is_object()) continue;
    if (auto version = config->find("Version");
        version != config->end() && version->is_number_integer() &&
        (version->is_number_unsigned() ? version->get<std::uint64_t>() >= kFirstUntestedWorldVersion
                                       : version->get<std::int64_t>() >= kFirstUntestedWorldVersion)) {
      warnings.push_back(fmt::format(
          "The world \"{}\" was saved by a newer version of Hytale than Vantrel has tested. If the server won't "
          "start, update Hytale on this computer.",
          name));
    }
    if (auto deleted = config->find("DeleteOnUniverseStart");
        deleted != config->end() && deleted->is_boolean() && deleted->get<bool>()) {
      warnings.push_back(fmt::format("The world \"{}\" is set to be deleted every time the server starts.", name));
    }
    if (auto plugins = config->find("RequiredPlugins");
        plugins != config->end() && plugins->is_object() && !plugins->empty()) {
      warnings.push_back(fmt::format(
          "The world \"{}\" needs mods. Players may see unknown blocks until the same mods are on this server.", name));
    }
  }
}

ImportOutcome stage_hytale_universe(const WorldPick& pick, const std::string& root) {
  const std::string base = server_base_of(root);
  const std::vector<std::string> names = hytale_world_names(pick.entries, root);
  const std::string server_config = join_path_text(base, "config.json");

  std::vector<FileRequest> requests;
  for (const std::string& name : names) {
    std::string path = world_config_path(root, name);
    if (needs_reading(pick, path)) requests.push_back(FileRequest{std::move(path), kHytaleConfigBytes});
  }
  if (needs_reading(pick, server_config)) requests.push_back(FileRequest{server_config, kHytaleConfigBytes});
  if (!requests.empty()) return import_outcome::NeedFiles{std::move(requests)};
  if (names.empty()) return import_outcome::Refuse{{ImportRefusalCode::no_world, "This universe has no world in it."}};

  StagePlan plan;
  add_world_warnings(pick, root, names, plan.warnings);

  std::uint64_t size = 0;
  for (const PickEntry& entry : pick.entries) {
    auto rest = rest_below(entry.path, root);
    if (!rest || stays_behind(entry.path)) continue;
    plan.copies.push_back(FileCopy{entry.path, fmt::format("universe/{}", *rest)});
    size += entry.size;
  }
  const std::string mods = join_path_text(base, "mods");
  for (const PickEntry& entry : pick.entries) {
    auto rest = rest_below(entry.path, mods);
    if (!rest || stays_behind(entry.path)) continue;
    plan.copies.push_back(FileCopy{entry.path, fmt::format("mods/{}", *rest)});
  }
  for (const std::string_view file : {"permissions.json", "whitelist.json", "bans.json"}) {
    const std::string path = join_path_text(base, file);
    for (const PickEntry& entry : pick.entries) {
      if (entry.path != path) continue;
      plan.copies.push_back(FileCopy{entry.path, std::string(file)});
      break;
    }
  }

  const std::size_t players = count_hytale_players(pick.entries, root);
  if (players == 0) plan.warnings.emplace_back("Nobody has played in this world yet.");
  plan.present = {"universe/worlds/*/config.json"};
  plan.json = {JsonEdit{"config.json", "Defaults.World", default_world(pick, server_config, names)}};
  World world;
  world.name = universe_display_name(pick, root);
  if (names.size() == 1) {
    world.facts.push_back(Fact{"World", names.front()});
  } else {
    world.facts.push_back(Fact{"Worlds", fmt::format("{}", fmt::join(names, ", "))});
  }
  world.facts.push_back(Fact{"Players", std::to_string(players)});
  world.facts.push_back(Fact{"Size", format_size_text(size)});
  plan.world = std::move(world);
  return import_outcome::Stage{std::move(plan)};
}

}  // namespace

bool is_credential_path(std::string_view path) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    if (is_credential_part(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool is_backup_file(std::string_view path) { return unicode::to_ascii_lower(path).ends_with(".bak"); }

std::optional<std::string> universe_root_of(std::string_view path) {
  if (unicode::to_ascii_lower(last_path_part(path)) != "config.json") return std::nullopt;
  if (std::count(path.begin(), path.end(), '/') < 2) return std::nullopt;
  const std::string world_folder = parent_path_text(path);
  const std::string worlds_folder = parent_path_text(world_folder);
  if (unicode::to_ascii_lower(last_path_part(worlds_folder)) != "worlds") return std::nullopt;
  return parent_path_text(worlds_folder);
}

std::vector<std::string> hytale_world_names(std::span<const PickEntry> entries, std::string_view root) {
  const std::string prefix = root.empty() ? std::string("worlds/") : fmt::format("{}/worlds/", root);
  std::vector<std::string> names;
  for (const PickEntry& entry : entries) {
    if (!entry.path.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(entry.path).substr(prefix.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view file = rest.substr(slash + 1);
    if (file.size() == 11 && unicode::equals_ascii_ignore_case(file, "config.json")) {
      names.emplace_back(rest.substr(0, slash));
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::size_t count_hytale_players(std::span<const PickEntry> entries, std::string_view root) {
  const std::string prefix = root.empty() ? std::string("players/") : fmt::format("{}/players/", root);
  std::size_t players = 0;
  for (const PickEntry& entry : entries) {
    if (!entry.path.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(entry.path).substr(prefix.size());
    if (rest.find('/') == std::string_view::npos && rest.size() >= 5 &&
        unicode::to_ascii_lower(rest).ends_with(".json")) {
      ++players;
    }
  }
  return players;
}

std::string universe_display_name(const WorldPick& pick, std::string_view root) {
  std::string folder(root);
  if (unicode::to_ascii_lower(last_path_part(folder)) == "universe") folder = parent_path_text(folder);
  std::string name = folder.empty() ? pick.name.value_or("") : last_path_part(folder);
  // Generated folder names (a UUID, a long hexadecimal id) tell the player nothing.
  const bool generated = name.size() > 15 && std::all_of(name.begin(), name.end(), [](char c) {
                           return unicode::is_ascii_hex_digit(c) || c == '-';
                         });
  if (generated || config::has_control_char(name)) return {};
  return name;
}

bool needs_reading(const WorldPick& pick, std::string_view path) {
  if (pick.contents.contains(std::string(path))) return false;
  return std::any_of(pick.entries.begin(), pick.entries.end(),
                     [&](const PickEntry& entry) { return entry.path == path; });
}

ImportOutcome import_hytale_world(const WorldPick& pick, const ImportOptions& options) {
  std::vector<std::string> roots;
  for (const PickEntry& entry : pick.entries) {
    if (auto root = universe_root_of(entry.path)) roots.push_back(std::move(*root));
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  if (options.world && !roots.empty() && std::find(roots.begin(), roots.end(), *options.world) == roots.end()) {
    return import_outcome::Refuse{unmatched_world_refusal(*options.world, roots)};
  }
  if (options.world) std::erase_if(roots, [&](const std::string& root) { return root != *options.world; });
  if (roots.empty()) return import_outcome::Refuse{{ImportRefusalCode::no_world, std::string(kNoHytaleWorld)}};
  if (roots.size() > kMostUniverses) roots.resize(kMostUniverses);
  if (roots.size() == 1) return stage_hytale_universe(pick, roots.front());

  import_outcome::Choose choose;
  for (const std::string& root : roots) {
    ImportCandidate candidate;
    candidate.id = root;
    candidate.label = universe_display_name(pick, root);
    if (candidate.label.empty()) {
      candidate.label = fmt::format("{}", fmt::join(hytale_world_names(pick.entries, root), ", "));
    }
    candidate.detail = players_detail(count_hytale_players(pick.entries, root));
    for (const PickEntry& entry : pick.entries) {
      if (rest_below(entry.path, root)) candidate.size_bytes += entry.size;
    }
    choose.candidates.push_back(std::move(candidate));
  }
  std::stable_sort(choose.candidates.begin(), choose.candidates.end(),
                   [](const ImportCandidate& a, const ImportCandidate& b) {
                     if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
                     return a.id < b.id;
                   });
  return choose;
}

}  // namespace vantrel::core::engine::world_import
