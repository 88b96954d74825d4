#include "game/minecraft/client/client_assets.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "core/json/lookup.hpp"
#include "core/json/parse.hpp"
#include "core/minecraft/path_segments.hpp"
#include "core/minecraft/server_jar_names.hpp"
#include "core/read_limits.hpp"
#include "core/unicode.hpp"
#include "game/minecraft/client/checked_download.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "game/minecraft/client/job_pool.hpp"
#include "game/minecraft/client/kept_file.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;
namespace json = core::json;

constexpr std::size_t kAssetWorkers = 20;

bool is_object_hash(std::string_view name) {
  return name.size() == 40 && std::all_of(name.begin(), name.end(), core::unicode::is_ascii_hex_digit);
}

std::optional<std::string> non_empty_string(const json::Value& object, std::string_view key) {
  const std::string* text = json::find_string(object, key);
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

std::expected<json::Value, std::string> read_asset_index(const fs::path& path) {
  auto text = supervisor::read_file_within(path.string(), core::kVersionDocumentLimit);
  if (!text && text.error() == EFBIG) {
    return std::unexpected(core::too_large_to_read_text(fmt::format("The asset index {}", path.filename().string()),
                                                        core::kVersionDocumentLimit));
  }
  if (!text) return std::unexpected(supervisor::os_error_text(text.error()));
  auto value = json::parse_value(*text);
  if (!value) return std::unexpected(fmt::format("The asset index could not be read: {}", value.error().text()));
  return std::move(*value);
}

// One object an index names, by its name in the game.
struct IndexedAsset {
  std::string name;
  std::string hash;
  std::uint64_t size = 0;  // 0: the index gives none
};

// Every entry whose "hash" is a text longer than two characters; other entries are passed
// over.
std::vector<IndexedAsset> indexed_assets(const json::Value& index) {
  std::vector<IndexedAsset> assets;
  const json::Value* listed = json::find_object(index, "objects");
  if (listed == nullptr) return assets;
  for (const auto& [name, entry] : listed->items()) {
    std::optional<std::string> hash = non_empty_string(entry, "hash");
    if (!hash || hash->size() <= 2) continue;
    const json::Value* size = json::find_member(entry, "size");
    assets.push_back(IndexedAsset{name, std::move(*hash), size != nullptr ? json::as_uint64(*size).value_or(0) : 0});
  }
  return assets;
}

fs::path object_file(const fs::path& objects, const std::string& hash) { return objects / hash.substr(0, 2) / hash; }

bool index_says(const json::Value& index, std::string_view key) {
  const json::Value* flag = json::find_member(index, key);
  return flag != nullptr && flag->is_boolean() && flag->get<bool>();
}

// The asset index id of the version, as it can name a file under assets/indexes.
std::expected<std::string, std::string> asset_index_id(const core::minecraft::VersionInfo& version) {
  if (!version.assetIndex) return std::unexpected("The version names no assets.");
  const json::Value& asset_index = version.assetIndex->get();
  const std::optional<std::string> id = non_empty_string(asset_index, "id");
  if (!asset_index.is_object() || !id) return std::unexpected("The asset index has no id.");
  // The id names a file under assets/indexes: it must stay one name in that folder.
  if (!core::minecraft::is_safe_mod_file_name(*id)) {
    return std::unexpected("The game's version file names its asset index oddly.");
  }
  return *id;
}

fs::path asset_index_file(const fs::path& base, const std::string& id) {
  return base / "assets" / "indexes" / fmt::format("{}.json", id);
}

// The index an install left for the version, when there is one that reads.
std::optional<std::pair<std::string, json::Value>> installed_asset_index(const fs::path& base,
                                                                         const core::minecraft::VersionInfo& version) {
  auto id = asset_index_id(version);
  if (!id) return std::nullopt;
  auto index = read_asset_index(asset_index_file(base, *id));
  if (!index) return std::nullopt;
  return std::pair{std::move(*id), std::move(*index)};
}

// A whole copy under a temporary sibling, renamed over the target once complete.
std::expected<void, std::string> copy_asset_file(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_directories(to.parent_path(), error);
  if (error) return std::unexpected(fmt::format("{}: {}", to.parent_path().string(), error.message()));
  fs::path part = to;
  part += fmt::format(".{}.part", ::getpid());
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(fmt::format("{}: {}", from.string(), error.message()));
  fs::rename(part, to, error);
  if (error) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return std::unexpected(fmt::format("{}: {}", to.string(), error.message()));
  }
  return {};
}

// Each object copied to folder/{its name} unless an intact copy is there; a name that would
// leave the folder is refused before anything is copied.
std::expected<void, std::string> copy_assets_by_name(const fs::path& objects, const std::vector<IndexedAsset>& assets,
                                                     const fs::path& folder) {
  std::vector<ExpectedFile> copies;
  for (const IndexedAsset& asset : assets) {
    const std::optional<std::string> relative = core::minecraft::split_path_segments(asset.name);
    if (!relative) {
      return std::unexpected(fmt::format("The game's asset index names a file outside its folder: {}", asset.name));
    }
    copies.push_back(ExpectedFile{folder / *relative, asset.size, asset.hash});
  }
  const std::vector<char> in_place = files_matching(copies, kAssetWorkers);
  for (std::size_t i = 0; i < assets.size(); ++i) {
    if (in_place[i] != 0) continue;
    if (auto copied = copy_asset_file(object_file(objects, assets[i].hash), copies[i].path); !copied) return copied;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> install_client_assets(const fs::path& base,
                                                       const core::minecraft::VersionInfo& version,
                                                       const ProgressContext& progress) {
  auto id = asset_index_id(version);
  if (!id) return std::unexpected(std::move(id.error()));
  const json::Value& asset_index = version.assetIndex->get();

  const fs::path index_path = asset_index_file(base, *id);
  json::Value index;
  if (auto read = read_asset_index(index_path)) index = std::move(*read);
  if (index.is_null()) {
    auto fetched = download_checked(non_empty_string(asset_index, "url").value_or(""), index_path,
                                    non_empty_string(asset_index, "sha1"), [] { return install_never_cancelled(); });
    if (!fetched) return std::unexpected(fetched.error());
    auto read = read_asset_index(index_path);
    if (!read) return std::unexpected(read.error());
    index = std::move(*read);
  }

  const fs::path objects = base / "assets" / "objects";
  const std::vector<IndexedAsset> assets = indexed_assets(index);
  // Each object once, in ascending order of its hash; its size as the first entry gives it.
  std::map<std::string, std::uint64_t> sizes;
  for (const IndexedAsset& asset : assets) sizes.emplace(asset.hash, asset.size);
  std::vector<ExpectedFile> present;
  for (const auto& [hash, size] : sizes) present.push_back(ExpectedFile{object_file(objects, hash), size, hash});
  const std::vector<char> in_place = files_matching(present, kAssetWorkers);
  std::vector<std::string> names;
  std::size_t at = 0;
  for (const auto& [hash, size] : sizes) {
    if (in_place[at++] == 0) names.push_back(hash);
  }

  if (names.empty()) {
    emit_download_progress("assets", 0, 0);
  } else {
    write_standard_error_line(fmt::format("Downloading {} game assets...", names.size()));
    const std::string resources = supervisor::minecraft_vendors().mojang_resources;
    // Taken from the end: the highest hashes go first. The first failure stops the others.
    const auto failed = run_job_pool(
        names.size(), kAssetWorkers, "client-assets", JobFailure::stops_run,
        [&](std::size_t index, const std::function<bool()>& cancel) -> std::optional<std::string> {
          const std::string& name = names[index];
          if (!is_object_hash(name)) return "The game's asset index names an object that is not a hash.";
          const std::string prefix = name.substr(0, 2);
          auto fetched = download_checked(fmt::format("{}/{}/{}", resources, prefix, name), object_file(objects, name),
                                          name, cancel);
          if (!fetched) return std::move(fetched.error());
          return std::nullopt;
        },
        JobReport{"Downloading", "game assets", progress, [] { return install_never_cancelled(); }});
    if (!failed.empty()) return std::unexpected(failed.front().second);
  }

  if (index_says(index, "virtual")) return copy_assets_by_name(objects, assets, base / "assets" / "virtual" / *id);
  return {};
}

std::expected<void, std::string> place_legacy_resources(const fs::path& base,
                                                        const core::minecraft::VersionInfo& version,
                                                        const fs::path& instance) {
  auto installed = installed_asset_index(base, version);
  if (!installed || !index_says(installed->second, "map_to_resources")) return {};
  return copy_assets_by_name(base / "assets" / "objects", indexed_assets(installed->second), instance / "resources");
}

std::optional<fs::path> legacy_assets_folder(const fs::path& base, const core::minecraft::VersionInfo& version,
                                             const fs::path& instance) {
  auto installed = installed_asset_index(base, version);
  if (!installed) return std::nullopt;
  if (index_says(installed->second, "virtual")) return base / "assets" / "virtual" / installed->first;
  if (index_says(installed->second, "map_to_resources")) return instance / "resources";
  return std::nullopt;
}

std::expected<void, std::string> install_log_config(const std::filesystem::path& base,
                                                    const core::minecraft::VersionInfo& version) {
  if (!version.logging) return {};
  const json::Value* client = json::find_object(version.logging->get(), "client");
  const json::Value* file = client != nullptr ? json::find_object(*client, "file") : nullptr;
  if (file == nullptr) return {};
  const std::optional<std::string> id = non_empty_string(*file, "id");
  if (!id) return {};
  if (*id == "." || *id == ".." || id->find_first_of(std::string_view("/:\\\0", 4)) != std::string::npos) {
    return std::unexpected("The game's version file names its log settings oddly.");
  }
  const std::filesystem::path destination = base / "log-configs" / *id;
  std::error_code ignored;
  if (std::filesystem::exists(destination, ignored)) return {};
  const std::string* url = json::find_string(*file, "url");
  return download_checked(url != nullptr ? *url : std::string(), destination, non_empty_string(*file, "sha1"),
                          [] { return install_never_cancelled(); });
}

}  // namespace vantrel::game::minecraft_client
