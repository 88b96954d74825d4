#include "core/engine/import/terraria.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/config/ini.hpp"
#include "core/engine/import/world_paths.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine::world_import {

namespace {

constexpr std::uint64_t kWldBytesRequested = 65536;
constexpr std::size_t kMostTerrariaWorlds = 32;
constexpr std::size_t kLongestWldText = 4096;
constexpr std::uint32_t kOldestWldVersion = 135;
constexpr std::uint32_t kNewestWldVersion = 10000;
constexpr std::uint32_t kFirstVersionWithSeed = 179;
constexpr std::uint32_t kFirstVersionWithGuid = 181;
constexpr std::uint32_t kFirstVersionWithModes = 209;
constexpr std::string_view kWldMagic = "relogic";
constexpr std::string_view kWorldTarget = "data/Worlds/world.wld";
constexpr std::string_view kBackupTarget = "data/Worlds/world.wld.bak";
constexpr std::string_view kDetailSeparator = " \u00b7 ";

constexpr std::string_view kNoTerrariaWorld = "There is no Terraria world (.wld file) in what you picked.";
constexpr std::string_view kNotAReadableWorld = "This file isn't a Terraria world Vantrel can read.";

constexpr std::array<TerrariaRelease, 4> kTerrariaReleases{{
    {"1.4.5.0", 315},
    {"1.4.5.1", 315},
    {"1.4.5.6", 319},
    {"1.4.5.8", 326},
}};

std::optional<std::string_view> size_name(std::int32_t width) {
  switch (width) {
    case 4200: return "Small";
    case 6400: return "Medium";
    case 8400: return "Large";
    default: return std::nullopt;
  }
}

std::optional<std::string_view> world_size_setting(std::int32_t width) {
  switch (width) {
    case 4200: return "1";
    case 6400: return "2";
    case 8400: return "3";
    default: return std::nullopt;
  }
}

std::optional<std::string_view> mode_name(std::uint32_t mode) {
  switch (mode) {
    case 0: return "Classic";
    case 1: return "Expert";
    case 2: return "Master";
    case 3: return "Journey";
    default: return std::nullopt;
  }
}

bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return unicode::equals_ascii_ignore_case(text.substr(text.size() - suffix.size()), suffix);
}

// The first entry whose path is `path` with ASCII letters compared without case.
const PickEntry* find_entry_ignoring_ascii_case(const WorldPick& pick, std::string_view path) {
  for (const PickEntry& entry : pick.entries) {
    if (unicode::equals_ascii_ignore_case(entry.path, path)) return &entry;
  }
  return nullptr;
}

std::string_view contents_of(const WorldPick& pick, const std::string& path) {
  auto found = pick.contents.find(path);
  return found == pick.contents.end() ? std::string_view{} : std::string_view(found->second);
}

ImportOutcome refuse_terraria(ImportRefusalCode code, std::string message) {
  return import_outcome::Refuse{{code, std::move(message)}};
}

ImportCandidate terraria_candidate(const WorldPick& pick, const std::string& path) {
  ImportCandidate candidate;
  candidate.id = path;
  if (auto entry = find_pick_entry(pick.entries, path)) candidate.size_bytes = entry->size;
  auto header = read_wld_header(contents_of(pick, path));
  if (!header) {
    candidate.label = last_path_part(path);
    candidate.detail = "Not a world Vantrel can read";
    return candidate;
  }
  candidate.label = header->name.empty() ? last_path_part(path) : header->name;
  std::string detail;
  if (auto size = size_name(header->width)) detail = *size;
  if (auto mode = mode_name(header->mode)) {
    if (!detail.empty()) detail += kDetailSeparator;
    detail += *mode;
  }
  candidate.detail = std::move(detail);
  return candidate;
}

ImportOutcome stage_terraria_world(const WorldPick& pick, const ImportOptions& options, const std::string& path) {
  const std::string stem = path.substr(0, path.size() - 4);
  if (find_entry_ignoring_ascii_case(pick, stem + ".twld") != nullptr) {
    return refuse_terraria(ImportRefusalCode::unsupported_world,
                           "This is a tModLoader world. Vantrel runs Terraria without mods, so it can't host it.");
  }
  auto header = read_wld_header(contents_of(pick, path));
  if (!header && header.error() == HeaderFailure::not_a_world) {
    return refuse_terraria(ImportRefusalCode::unsupported_world, std::string(kNotAReadableWorld));
  }
  if (!header) {
    return refuse_terraria(ImportRefusalCode::read_failed, "This world file is incomplete. Copy it again and retry.");
  }
  const auto size = size_name(header->width);
  if (!size) {
    return refuse_terraria(ImportRefusalCode::unsupported_world,
                           "This world has a custom size. Vantrel can host small, medium and large worlds.");
  }
  const auto mode = mode_name(header->mode);
  if (!mode) {
    return refuse_terraria(ImportRefusalCode::unsupported_world, "This world uses a game mode Vantrel doesn't know.");
  }

  StagePlan plan;
  const TerrariaRelease* release = nullptr;
  if (options.runtime_version) {
    for (const TerrariaRelease& known : kTerrariaReleases) {
      if (known.release == *options.runtime_version) release = &known;
    }
  }
  if (release != nullptr && header->version > release->highest_world_version) {
    return refuse_terraria(ImportRefusalCode::too_new,
                           fmt::format("This world was saved by a newer version of Terraria than this server runs "
                                       "({}). Choose a newer server version, or import an older copy of the world.",
                                       release->release));
  }
  if (release == nullptr && header->version > kTerrariaReleases.back().highest_world_version) {
    plan.warnings.emplace_back(
        "This world was saved by a newer version of Terraria than Vantrel has tested. If the server won't start, "
        "choose the newest server version.");
  }
  if (header->mode == 3) plan.warnings.emplace_back("Only Journey characters can join a Journey world.");

  plan.copies.push_back(FileCopy{path, std::string(kWorldTarget)});
  if (const PickEntry* backup = find_entry_ignoring_ascii_case(pick, path + ".bak")) {
    plan.copies.push_back(FileCopy{backup->path, std::string(kBackupTarget), true});
  }
  plan.present.emplace_back(kWorldTarget);

  plan.settings.emplace("worldSize", json::Value(std::string(*world_size_setting(header->width))));
  plan.settings.emplace("difficulty", json::Value(std::to_string(header->mode)));
  if (!header->name.empty() && !config::has_control_char(header->name)) {
    plan.settings.emplace("worldName", json::Value(header->name));
  }

  World world;
  world.name = header->name.empty() ? last_path_part(path) : header->name;
  world.facts.push_back(Fact{"Size", std::string(*size)});
  world.facts.push_back(Fact{"Mode", std::string(*mode)});
  if (header->seed && !header->seed->empty()) world.facts.push_back(Fact{"Seed", *header->seed});
  if (auto entry = find_pick_entry(pick.entries, path)) {
    world.facts.push_back(Fact{"File", format_size_text(entry->size)});
  }
  plan.world = std::move(world);
  return import_outcome::Stage{std::move(plan)};
}

}  // namespace

std::span<const TerrariaRelease> terraria_releases() { return kTerrariaReleases; }

std::optional<PickEntry> find_pick_entry(std::span<const PickEntry> entries, std::string_view path) {
  for (const PickEntry& entry : entries) {
    if (entry.path == path) return entry;
  }
  return std::nullopt;
}

std::expected<std::string, HeaderFailure> read_wld_text(std::string_view bytes, std::size_t& position) {
  return read_length_prefixed_text(bytes, position, kLongestWldText);
}

std::expected<WldHeader, HeaderFailure> read_wld_header(std::string_view bytes) {
  std::size_t at = 0;
  WldHeader header;

  auto version = read_u32_le(bytes, at);
  if (!version) return std::unexpected(version.error());
  if (*version < kOldestWldVersion || *version > kNewestWldVersion) return std::unexpected(HeaderFailure::not_a_world);
  header.version = *version;
  auto magic = read_bytes(bytes, at, kWldMagic.size());
  if (!magic) return std::unexpected(magic.error());
  if (*magic != kWldMagic) return std::unexpected(HeaderFailure::not_a_world);
  auto file_type = read_u8(bytes, at);
  if (!file_type) return std::unexpected(file_type.error());
  if (*file_type != 2) return std::unexpected(HeaderFailure::not_a_world);
  if (auto revision = read_bytes(bytes, at, 12); !revision) return std::unexpected(revision.error());
  auto sections = read_u16_le(bytes, at);
  if (!sections) return std::unexpected(sections.error());
  if (*sections < 1 || *sections > 64) return std::unexpected(HeaderFailure::not_a_world);
  auto first_section = read_i32_le(bytes, at);
  if (!first_section) return std::unexpected(first_section.error());
  if (*first_section < 30) return std::unexpected(HeaderFailure::not_a_world);

  at = static_cast<std::size_t>(*first_section);
  auto name = read_wld_text(bytes, at);
  if (!name) return std::unexpected(name.error());
  header.name = std::move(*name);
  if (header.version >= kFirstVersionWithSeed) {
    auto seed = read_wld_text(bytes, at);
    if (!seed) return std::unexpected(seed.error());
    header.seed = std::move(*seed);
    if (auto generator = read_bytes(bytes, at, 8); !generator) return std::unexpected(generator.error());
  }
  if (header.version >= kFirstVersionWithGuid) {
    if (auto guid = read_bytes(bytes, at, 16); !guid) return std::unexpected(guid.error());
  }
  if (auto bounds = read_bytes(bytes, at, 20); !bounds) return std::unexpected(bounds.error());
  auto height = read_i32_le(bytes, at);
  if (!height) return std::unexpected(height.error());
  header.height = *height;
  auto width = read_i32_le(bytes, at);
  if (!width) return std::unexpected(width.error());
  header.width = *width;
  if (header.version >= kFirstVersionWithModes) {
    auto mode = read_u32_le(bytes, at);
    if (!mode) return std::unexpected(mode.error());
    header.mode = *mode;
  } else {
    auto expert = read_u8(bytes, at);
    if (!expert) return std::unexpected(expert.error());
    header.mode = *expert != 0 ? 1 : 0;
  }
  return header;
}

ImportOutcome import_terraria_world(const WorldPick& pick, const ImportOptions& options) {
  std::vector<std::string> worlds;
  for (const PickEntry& entry : pick.entries) {
    if (ends_with_ignoring_ascii_case(entry.path, ".wld")) worlds.push_back(entry.path);
  }
  std::sort(worlds.begin(), worlds.end());
  if (options.world && !worlds.empty() && std::find(worlds.begin(), worlds.end(), *options.world) == worlds.end()) {
    return import_outcome::Refuse{unmatched_world_refusal(*options.world, worlds)};
  }
  if (options.world) std::erase_if(worlds, [&](const std::string& path) { return path != *options.world; });
  if (worlds.empty()) return refuse_terraria(ImportRefusalCode::no_world, std::string(kNoTerrariaWorld));
  if (worlds.size() > kMostTerrariaWorlds) worlds.resize(kMostTerrariaWorlds);

  std::vector<FileRequest> requests;
  for (const std::string& path : worlds) {
    if (!pick.contents.contains(path)) requests.push_back(FileRequest{path, kWldBytesRequested});
  }
  if (!requests.empty()) return import_outcome::NeedFiles{std::move(requests)};

  if (worlds.size() >= 2) {
    import_outcome::Choose choose;
    for (const std::string& path : worlds) choose.candidates.push_back(terraria_candidate(pick, path));
    return choose;
  }
  return stage_terraria_world(pick, options, worlds.front());
}

}  // namespace vantrel::core::engine::world_import
