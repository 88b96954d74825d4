#include "core/engine/import/palworld.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/config/encoding.hpp"
#include "core/engine/import/world_paths.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine::world_import {

namespace {

constexpr std::size_t kMostPalworldWorlds = 32;
constexpr std::uint64_t kServerSettingsBytes = 65536;
constexpr std::size_t kLongestWorldId = 64;
constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
constexpr std::uint64_t kFnv128OffsetBasisHigh = 7809847782465536322ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;
constexpr std::string_view kCoopHostFile = "00000000000000000000000000000001.sav";
constexpr std::string_view kNoPalworldWorld =
    "There is no Palworld world in what you picked. A world is a folder holding Level.sav and LevelMeta.sav, usually "
    "in Pal/Saved/SaveGames/0.";

std::optional<std::string_view> rest_under(std::string_view path, std::string_view folder) {
  if (folder.empty()) return path;
  if (path.size() <= folder.size() || !path.starts_with(folder) || path[folder.size()] != '/') return std::nullopt;
  return path.substr(folder.size() + 1);
}

enum class SettingsPlatform { none, windows_server, linux_server };

SettingsPlatform server_config_platform(std::string_view folder) {
  const std::string lower = unicode::to_ascii_lower(folder);
  const std::string_view f = lower;
  if (f == "config/windowsserver" || f.ends_with("/config/windowsserver")) return SettingsPlatform::windows_server;
  if (f == "config/linuxserver" || f.ends_with("/config/linuxserver")) return SettingsPlatform::linux_server;
  return SettingsPlatform::none;
}

// The world's own settings and its backups stay behind: this server's settings apply.
bool palworld_skips_file(std::string_view rest) {
  if (unicode::equals_ascii_ignore_case(rest, "WorldOption.sav")) return true;
  const std::size_t slash = rest.find('/');
  return unicode::equals_ascii_ignore_case(rest.substr(0, slash), "backup");
}

// The player files of the world in `root`: Players/<name>.sav directly below it.
std::vector<std::string> palworld_player_files(std::span<const PickEntry> entries, std::string_view root) {
  std::vector<std::string> players;
  for (const PickEntry& entry : entries) {
    auto rest = rest_under(entry.path, root);
    if (!rest) continue;
    const std::size_t slash = rest->find('/');
    if (slash == std::string_view::npos || rest->find('/', slash + 1) != std::string_view::npos) continue;
    const std::string_view file = rest->substr(slash + 1);
    if (unicode::equals_ascii_ignore_case(rest->substr(0, slash), "Players") &&
        unicode::to_ascii_lower(file).ends_with(".sav")) {
      players.emplace_back(file);
    }
  }
  return players;
}

bool is_world_id(std::string_view text) {
  return !text.empty() && text.size() <= kLongestWorldId && std::all_of(text.begin(), text.end(), [](char c) {
    return unicode::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string palworld_world_id(const WorldPick& pick, std::string_view root) {
  std::optional<std::string> named = root.empty() ? pick.name : std::optional(last_path_part(root));
  if (named && is_world_id(*named)) return *named;
  // A name a server cannot take: an id made from the world's files, the same on every import.
  return fmt::format("{:016X}{:016X}", hash_world_entries(pick.entries, root, kFnvOffsetBasis),
                     hash_world_entries(pick.entries, root, kFnv128OffsetBasisHigh));
}

std::string players_text(std::size_t players) {
  return players == 1 ? std::string("1 player") : fmt::format("{} players", players);
}

}  // namespace

std::vector<std::string> find_server_config_files(std::span<const PickEntry> entries, std::string_view file_name) {
  std::vector<std::string> windows_files;
  std::vector<std::string> linux_files;
  for (const PickEntry& entry : entries) {
    if (!unicode::equals_ascii_ignore_case(last_path_part(entry.path), file_name)) continue;
    switch (server_config_platform(parent_path_text(entry.path))) {
      case SettingsPlatform::windows_server: windows_files.push_back(entry.path); break;
      case SettingsPlatform::linux_server: linux_files.push_back(entry.path); break;
      case SettingsPlatform::none: break;
    }
  }
  std::sort(windows_files.begin(), windows_files.end());
  std::sort(linux_files.begin(), linux_files.end());
  windows_files.insert(windows_files.end(), linux_files.begin(), linux_files.end());
  return windows_files;
}

std::optional<std::string> read_dedicated_server_name(const WorldPick& pick, std::string_view path) {
  auto found = pick.contents.find(std::string(path));
  if (found == pick.contents.end()) return std::nullopt;
  auto text = config::read_config_text(found->second);
  if (!text) return std::nullopt;
  const std::string_view all = text->text;
  for (std::size_t start = 0; start <= all.size();) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim_white_space(line);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (!unicode::equals_ascii_ignore_case(unicode::trim_white_space(line.substr(0, equals)), "DedicatedServerName")) {
      continue;
    }
    const std::string_view value = unicode::trim_white_space(line.substr(equals + 1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

bool lies_outside_backup(std::string_view folder) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = folder.find('/', start);
    if (unicode::equals_ascii_ignore_case(folder.substr(start, slash == std::string_view::npos ? slash : slash - start),
                                          "backup")) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::uint64_t palworld_world_size(std::span<const PickEntry> entries, std::string_view root) {
  std::uint64_t size = 0;
  for (const PickEntry& entry : entries) {
    auto rest = rest_under(entry.path, root);
    if (rest && !palworld_skips_file(*rest)) size += entry.size;
  }
  return size;
}

std::uint64_t hash_world_entries(std::span<const PickEntry> entries, std::string_view root, std::uint64_t start) {
  std::uint64_t value = start;
  const auto take = [&value](unsigned char byte) { value = (value ^ byte) * kFnvPrime; };
  for (const PickEntry& entry : entries) {
    if (!rest_under(entry.path, root)) continue;
    for (char c : entry.path) take(static_cast<unsigned char>(c));
    for (int i = 0; i < 8; ++i) take(static_cast<unsigned char>((entry.size >> (8 * i)) & 0xFF));
  }
  return value;
}

ImportOutcome stage_palworld_world(const WorldPick& pick, std::string_view root) {
  const std::vector<std::string> players = palworld_player_files(pick.entries, root);
  for (const std::string& player : players) {
    if (unicode::equals_ascii_ignore_case(player, kCoopHostFile)) {
      return import_outcome::Refuse{{ImportRefusalCode::unsupported_world,
                                     "This is a co-op or single-player world. Vantrel can import a world from a "
                                     "dedicated server; in a co-op world the host's character would not carry over."}};
    }
  }
  const std::string id = palworld_world_id(pick, root);
  const std::string target = fmt::format("Saved/SaveGames/0/{}", id);

  StagePlan plan;
  bool world_options = false;
  for (const PickEntry& entry : pick.entries) {
    auto rest = rest_under(entry.path, root);
    if (!rest) continue;
    if (unicode::equals_ascii_ignore_case(*rest, "WorldOption.sav")) world_options = true;
    if (palworld_skips_file(*rest)) continue;
    plan.copies.push_back(FileCopy{entry.path, fmt::format("{}/{}", target, *rest)});
  }
  const std::vector<std::string> settings_files = find_server_config_files(pick.entries, "PalWorldSettings.ini");
  if (!settings_files.empty()) {
    plan.copies.push_back(FileCopy{settings_files.front(), "Saved/Config/WindowsServer/PalWorldSettings.ini"});
    plan.copies.push_back(FileCopy{settings_files.front(), "Saved/Config/LinuxServer/PalWorldSettings.ini"});
  }

  if (world_options) {
    plan.warnings.emplace_back(
        "The world's own settings file (WorldOption.sav) was left out so this server's settings apply. Players "
        "choose a respawn point again.");
  }
  if (settings_files.size() > 1) {
    plan.warnings.push_back(fmt::format("There was more than one PalWorldSettings.ini; the one in {} was used.",
                                        parent_path_text(settings_files.front())));
  }
  if (players.empty()) plan.warnings.emplace_back("Nobody has played in this world yet.");

  plan.present = {"Saved/SaveGames/0/*/Level.sav"};
  for (const std::string_view platform : {"WindowsServer", "LinuxServer"}) {
    plan.ini.push_back(IniEdit{fmt::format("Saved/Config/{}/GameUserSettings.ini", platform),
                               "/Script/Pal.PalGameLocalSettings", "DedicatedServerName", id});
  }
  plan.world = World{"",
                     {Fact{"Players", std::to_string(players.size())},
                      Fact{"Size", format_size_text(palworld_world_size(pick.entries, root))}}};
  return import_outcome::Stage{std::move(plan)};
}

ImportOutcome import_palworld_world(const WorldPick& pick, const ImportOptions& options) {
  std::vector<std::string> roots;
  for (const PickEntry& entry : pick.entries) {
    if (!unicode::equals_ascii_ignore_case(last_path_part(entry.path), "Level.sav")) continue;
    std::string folder = parent_path_text(entry.path);
    const std::string meta = join_path_text(folder, "LevelMeta.sav");
    const bool has_meta = std::any_of(pick.entries.begin(), pick.entries.end(), [&](const PickEntry& other) {
      return unicode::equals_ascii_ignore_case(other.path, meta);
    });
    if (has_meta && lies_outside_backup(folder)) roots.push_back(std::move(folder));
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  if (options.world && !roots.empty() && std::find(roots.begin(), roots.end(), *options.world) == roots.end()) {
    return import_outcome::Refuse{unmatched_world_refusal(*options.world, roots)};
  }
  if (options.world) std::erase_if(roots, [&](const std::string& root) { return root != *options.world; });
  if (roots.empty()) return import_outcome::Refuse{{ImportRefusalCode::no_world, std::string(kNoPalworldWorld)}};
  if (roots.size() > kMostPalworldWorlds) roots.resize(kMostPalworldWorlds);
  if (roots.size() == 1) return stage_palworld_world(pick, roots.front());

  // Several worlds: the dedicated server's own settings may say which one it runs.
  const std::vector<std::string> settings = find_server_config_files(pick.entries, "GameUserSettings.ini");
  std::vector<FileRequest> requests;
  for (const std::string& path : settings) {
    if (!pick.contents.contains(path)) requests.push_back(FileRequest{path, kServerSettingsBytes});
  }
  if (!requests.empty()) return import_outcome::NeedFiles{std::move(requests)};
  std::vector<std::string> named;
  for (const std::string& path : settings) {
    if (auto name = read_dedicated_server_name(pick, path)) named.push_back(std::move(*name));
  }
  std::vector<const std::string*> matches;
  for (const std::string& root : roots) {
    if (std::find(named.begin(), named.end(), last_path_part(root)) != named.end()) matches.push_back(&root);
  }
  if (matches.size() == 1) return stage_palworld_world(pick, *matches.front());

  import_outcome::Choose choose;
  for (const std::string& root : roots) {
    choose.candidates.push_back(ImportCandidate{root, "",
                                                players_text(palworld_player_files(pick.entries, root).size()),
                                                palworld_world_size(pick.entries, root)});
  }
  std::stable_sort(choose.candidates.begin(), choose.candidates.end(),
                   [](const ImportCandidate& a, const ImportCandidate& b) {
                     if (a.size_bytes != b.size_bytes) return a.size_bytes > b.size_bytes;
                     return a.id < b.id;
                   });
  for (std::size_t i = 0; i < choose.candidates.size(); ++i) {
    choose.candidates[i].label = fmt::format("World {}", i + 1);
  }
  return choose;
}

}  // namespace vantrel::core::engine::world_import
