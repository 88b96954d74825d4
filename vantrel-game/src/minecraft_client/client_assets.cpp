#include "game/minecraft_client/client_assets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/json/lookup.hpp"
#include "core/json/parse.hpp"
#include "core/minecraft/server_jar_names.hpp"
#include "core/read_limits.hpp"
#include "game/minecraft_client/checked_download.hpp"
#include "game/minecraft_client/install_output.hpp"
#include "supervisor/child_command.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"
#include "supervisor/read_file.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace json = core::json;

constexpr std::size_t kAssetWorkers = 20;

bool is_object_hash(std::string_view name) {
  return name.size() == 40 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::optional<std::string> non_empty_string(const json::Value& object, std::string_view key) {
  const std::string* text = json::find_string(object, key);
  if (text == nullptr || text->empty()) return std::nullopt;
  return *text;
}

void record_asset_failure(AssetDownloadRun& shared, std::string message) {
  {
    std::lock_guard guard(shared.error_lock);
    if (!shared.error) shared.error = std::move(message);
  }
  shared.stop.store(true);
}

std::expected<json::Value, std::string> read_asset_index(const std::filesystem::path& path) {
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

void emit_no_asset_downloads() {
  json::Value object = json::Value::object();
  object["stage"] = "assets";
  object["complete"] = 0;
  object["total"] = 0;
  emit_install_progress(std::move(object));
}

}  // namespace

void download_assets_worker(AssetDownloadRun& shared, std::filesystem::path objects) {
  for (;;) {
    if (shared.stop.load()) return;
    std::string name;
    {
      std::lock_guard guard(shared.names_lock);
      if (shared.names.empty()) return;
      name = std::move(shared.names.back());
      shared.names.pop_back();
    }
    if (!is_object_hash(name)) {
      record_asset_failure(shared, "The game's asset index names an object that is not a hash.");
      return;
    }
    const std::string prefix = name.substr(0, 2);
    auto fetched = download_checked(fmt::format("{}/{}/{}", shared.resources_address, prefix, name),
                                    objects / prefix / name, name, [&shared] { return shared.stop.load(); });
    if (!fetched) {
      record_asset_failure(shared, std::move(fetched.error()));
      return;
    }
    shared.done.fetch_add(1);
  }
}

std::expected<void, std::string> install_client_assets(const std::filesystem::path& base,
                                                       const core::minecraft::VersionInfo& version,
                                                       const ProgressContext& progress) {
  if (!version.assetIndex) return std::unexpected("The version names no assets.");
  const json::Value& asset_index = version.assetIndex->get();
  const std::optional<std::string> id = non_empty_string(asset_index, "id");
  if (!asset_index.is_object() || !id) return std::unexpected("The asset index has no id.");
  // The id names a file under assets/indexes: it must stay one name in that folder.
  if (!core::minecraft::is_safe_mod_file_name(*id)) {
    return std::unexpected("The game's version file names its asset index oddly.");
  }

  const std::filesystem::path index_path = base / "assets" / "indexes" / fmt::format("{}.json", *id);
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

  const std::filesystem::path objects = base / "assets" / "objects";
  std::vector<std::string> names;
  if (const json::Value* listed = json::find_object(index, "objects")) {
    for (const auto& [asset, entry] : listed->items()) {
      std::optional<std::string> hash = non_empty_string(entry, "hash");
      if (!hash || hash->size() <= 2) continue;
      std::error_code ignored;
      if (std::filesystem::exists(objects / hash->substr(0, 2) / *hash, ignored)) continue;
      names.push_back(std::move(*hash));
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  if (names.empty()) {
    emit_no_asset_downloads();
    return {};
  }

  const std::uint64_t total = names.size();
  write_standard_error_line(fmt::format("Downloading {} game assets...", total));
  AssetDownloadRun shared;
  shared.names = std::move(names);
  shared.resources_address = supervisor::minecraft_vendors().mojang_resources;
  {
    std::vector<supervisor::ThreadHandle<void>> workers;
    for (std::size_t i = 0; i < kAssetWorkers; ++i) {
      auto worker = supervisor::spawn_thread(supervisor::ThreadOptions{.name = "client-assets"},
                                             [&shared, objects] { download_assets_worker(shared, objects); });
      if (!worker) break;  // the workers already started take every name
      workers.push_back(std::move(*worker));
    }
    if (workers.empty()) download_assets_worker(shared, objects);
    report_download_progress("Downloading", "game assets", total, shared.done, shared.stop, progress,
                             [] { return install_never_cancelled(); });
    for (auto& worker : workers) (void)worker.join();
  }
  if (shared.error) return std::unexpected(std::move(*shared.error));
  return {};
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
