#include "core/engine/import/valheim_saves.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/engine/import/world_paths.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::engine::world_import {

namespace {

constexpr std::size_t kLongestFwlText = 1024;
constexpr std::uint32_t kSmallestFwlPackage = 8;
constexpr std::uint32_t kLargestFwlPackage = 65536;
constexpr std::size_t kLongestWorldName = 100;
constexpr std::uint64_t kFolderMetadataBytes = 4096;
constexpr std::uint64_t kMarkerBytes = 16;
constexpr std::uint64_t kOldMetadataBytes = 65536;

bool is_left_out_valheim_part(std::string_view part) {
  const std::string lower = unicode::to_ascii_lower(part);
  const std::string_view p = lower;
  return p.ends_with(".fch") || p.find(".fch.") != std::string_view::npos || p.starts_with("characters") ||
         p == "logs" || p == "prefs" || p == "adminlist.txt" || p == "bannedlist.txt" || p == "permittedlist.txt" ||
         p == "steam_autocloud.vdf" || p.ends_with(".log") || p.ends_with("_heighttexcache") ||
         p.ends_with("_maptexcache") || p.ends_with("_forestmasktexcache");
}

bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string save_file_path(std::string_view folder, std::uint64_t generation, std::string_view extension) {
  return join_path_text(folder, fmt::format("_main.{}.{}", generation, extension));
}

bool generation_complete(std::span<const PickEntry> entries, std::string_view folder, std::uint64_t generation) {
  return save_file_listed(entries, folder, generation, "fwl2") &&
         save_file_listed(entries, folder, generation, "db2") && save_file_listed(entries, folder, generation, "ok");
}

}  // namespace

bool is_left_out_valheim_path(std::string_view path) {
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    if (is_left_out_valheim_part(path.substr(start, slash == std::string_view::npos ? slash : slash - start))) {
      return true;
    }
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

std::optional<SaveFileName> parse_save_generation(std::string_view file_name) {
  constexpr std::string_view kPrefix = "_main.";
  if (!file_name.starts_with(kPrefix)) return std::nullopt;
  const std::string_view after = file_name.substr(kPrefix.size());
  const std::size_t dot = after.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view number = after.substr(0, dot);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || !all_ascii_digits(number)) return std::nullopt;
  std::uint64_t generation = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), generation);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return SaveFileName{generation, std::string(after.substr(dot + 1))};
}

bool save_file_listed(std::span<const PickEntry> entries, std::string_view folder, std::uint64_t generation,
                      std::string_view extension) {
  const std::string wanted = save_file_path(folder, generation, extension);
  for (const PickEntry& entry : entries) {
    if (entry.path == wanted) return true;
  }
  return false;
}

std::uint64_t latest_complete_generation(std::span<const PickEntry> entries, std::string_view folder,
                                         std::uint64_t complete) {
  std::uint64_t latest = complete;
  for (const PickEntry& entry : entries) {
    if (is_left_out_valheim_path(entry.path) || parent_path_text(entry.path) != folder) continue;
    const auto save = parse_save_generation(last_path_part(entry.path));
    if (!save || save->generation <= latest) continue;
    if (generation_complete(entries, folder, save->generation)) latest = save->generation;
  }
  return latest;
}

std::optional<std::string> is_world_folder_file(std::string_view folder, std::uint64_t generation,
                                                std::string_view path) {
  if (is_left_out_valheim_path(path)) return std::nullopt;
  std::string_view relative = path;
  if (!folder.empty()) {
    if (!path.starts_with(folder) || path.size() <= folder.size() || path[folder.size()] != '/') return std::nullopt;
    relative = path.substr(folder.size() + 1);
  }
  if (relative.find('/') == std::string_view::npos) {
    if (const auto save = parse_save_generation(relative); save && save->generation == generation) {
      return std::string(relative);
    }
  }
  if (unicode::to_ascii_lower(last_path_part(relative)).ends_with(".chunk")) return std::string(relative);
  return std::nullopt;
}

std::optional<PickEntry> find_valheim_db(std::span<const PickEntry> entries, std::string_view fwl_path) {
  if (fwl_path.size() < 4) return std::nullopt;
  const std::string wanted = fmt::format("{}.db", fwl_path.substr(0, fwl_path.size() - 4));
  for (const PickEntry& entry : entries) {
    if (!is_left_out_valheim_path(entry.path) && unicode::equals_ascii_ignore_case(entry.path, wanted)) return entry;
  }
  return std::nullopt;
}

ValheimWorld describe_valheim_world(std::string_view location_name, ValheimLocation location, std::uint64_t size) {
  ValheimWorld world;
  world.location = std::move(location);
  world.size = size;
  world.name = std::string(location_name);
  world.backup = valheim_backup::None{};
  const std::size_t at = unicode::to_ascii_lower(location_name).find("_backup");
  if (at == std::string::npos) return world;

  std::string base(location_name.substr(0, at));
  const std::string_view suffix = location_name.substr(at);
  // Valheim's own backups end in "_backup_" and the time they were made: yyyymmdd-hhmmss.
  const bool dated = suffix.size() == 23 && suffix.starts_with("_backup_") && all_ascii_digits(suffix.substr(8, 8)) &&
                     suffix[16] == '-' && all_ascii_digits(suffix.substr(17, 6));
  if (dated) {
    world.backup =
        valheim_backup::Dated{fmt::format("{}-{}-{}", suffix.substr(8, 4), suffix.substr(12, 2), suffix.substr(14, 2))};
    if (is_usable_world_name(base)) world.name = base;
  } else {
    world.backup = valheim_backup::Undated{};
  }
  world.base = std::move(base);
  return world;
}

bool is_usable_world_name(std::string_view name) {
  return !name.empty() && name.size() <= kLongestWorldName && is_safe_world_path(name) &&
         name.find('/') == std::string_view::npos && !name.starts_with(' ') && !name.starts_with('-');
}

std::expected<std::string, HeaderFailure> read_fwl_text(std::string_view bytes, std::size_t& position) {
  return read_length_prefixed_text(bytes, position, kLongestFwlText);
}

std::expected<FwlHeader, HeaderFailure> read_fwl_header(std::string_view bytes) {
  std::size_t at = 0;
  FwlHeader header;
  auto package = read_u32_le(bytes, at);
  if (!package) return std::unexpected(package.error());
  if (*package < kSmallestFwlPackage || *package > kLargestFwlPackage) {
    return std::unexpected(HeaderFailure::not_a_world);
  }
  auto version = read_i32_le(bytes, at);
  if (!version) return std::unexpected(version.error());
  if (*version < 1 || *version > 1000) return std::unexpected(HeaderFailure::not_a_world);
  header.version = *version;
  auto name = read_fwl_text(bytes, at);
  if (!name) return std::unexpected(name.error());
  header.name = std::move(*name);
  auto seed_name = read_fwl_text(bytes, at);
  if (!seed_name) return std::unexpected(seed_name.error());
  header.seed_name = std::move(*seed_name);
  // The seed lies inside the package, which starts after its own 4-byte length.
  if (bytes.size() < at + 4) return std::unexpected(HeaderFailure::incomplete);
  if (at + 4 > static_cast<std::size_t>(*package) + 4) return std::unexpected(HeaderFailure::not_a_world);
  auto seed = read_i32_le(bytes, at);
  if (!seed) return std::unexpected(seed.error());
  header.seed = *seed;
  return header;
}

std::string valheim_metadata_path(const ValheimWorld& world) {
  if (const auto* folder = std::get_if<ValheimFolderLocation>(&world.location)) {
    return save_file_path(folder->folder, folder->generation, "fwl2");
  }
  return std::get<ValheimFileLocation>(world.location).fwl;
}

std::array<FileRequest, 2> valheim_file_requests(const ValheimWorld& world) {
  if (const auto* folder = std::get_if<ValheimFolderLocation>(&world.location)) {
    return {FileRequest{save_file_path(folder->folder, folder->generation, "fwl2"), kFolderMetadataBytes},
            FileRequest{save_file_path(folder->folder, folder->generation, "ok"), kMarkerBytes}};
  }
  const auto& files = std::get<ValheimFileLocation>(world.location);
  return {FileRequest{files.fwl, kOldMetadataBytes}, FileRequest{files.db, kMarkerBytes}};
}

bool valheim_world_order(const ValheimWorld& a, const ValheimWorld& b) {
  if (a.size != b.size) return a.size > b.size;
  return valheim_metadata_path(a) < valheim_metadata_path(b);
}

}  // namespace vantrel::core::engine::world_import
