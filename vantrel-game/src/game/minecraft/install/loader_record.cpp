#include "game/minecraft/install/loader_record.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/json/lookup.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_file.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;

// The keys other installers own; every writer of the record carries them over.
constexpr std::string_view kKeptRecordKeys[] = {"mods", "modpackFiles", "modpackProjects"};

}  // namespace

LoaderRecordState inspect_loader_record(const fs::path& server_folder) {
  // Renamed into place by its writers: a link at its name is refused, not followed.
  auto text = supervisor::read_record_file(server_folder / loader_record_name, loader_record_limit);
  if (!text) {
    if (text.error() == ENOENT) return std::monostate{};
    return DamagedLoaderRecord{supervisor::file_error_text(text.error())};
  }
  auto value = core::json::parse_value(*text);
  if (!value) return DamagedLoaderRecord{"it is not JSON"};
  if (!value->is_object()) return DamagedLoaderRecord{"it is not a JSON object"};
  return std::move(*value);
}

std::optional<core::json::Value> read_loader_record(const fs::path& server_folder) {
  LoaderRecordState state = inspect_loader_record(server_folder);
  if (auto* record = std::get_if<core::json::Value>(&state)) return std::move(*record);
  return std::nullopt;
}

std::expected<std::optional<core::json::Value>, std::string> take_loader_record_for_update(
    const fs::path& server_folder, const LogSink& log) {
  LoaderRecordState state = inspect_loader_record(server_folder);
  if (auto* record = std::get_if<core::json::Value>(&state)) return std::optional(std::move(*record));
  if (auto* damaged = std::get_if<DamagedLoaderRecord>(&state)) {
    const fs::path record = server_folder / loader_record_name;
    const fs::path kept = server_folder / damaged_loader_record_name;
    if (::rename(record.c_str(), kept.c_str()) != 0) {
      return std::unexpected(fmt::format("could not keep the damaged record: {}", supervisor::os_error_text(errno)));
    }
    if (log) {
      log(fmt::format(
          "[Vantrel] The server's loader record could not be read ({}); it was kept as .vantrel-loader.json.damaged.",
          damaged->cause));
    }
  }
  return std::optional<core::json::Value>{};
}

std::expected<void, std::string> store_loader_record(const fs::path& server_folder, const core::json::Value& record) {
  auto written =
      supervisor::write_file_atomically(server_folder / loader_record_name, core::json::write_compact(record));
  if (!written) return std::unexpected(supervisor::os_error_text(written.error()));
  return {};
}

std::expected<void, std::string> write_loader_record(const fs::path& server_folder, std::string_view loader,
                                                     std::string_view mc_version,
                                                     const std::optional<std::string>& loader_version,
                                                     const std::optional<std::string>& installed_loader_version,
                                                     const LogSink& log) {
  auto failed = [](std::string_view cause) {
    return std::unexpected(fmt::format("The server's loader record could not be written: {}", cause));
  };
  auto current = take_loader_record_for_update(server_folder, log);
  if (!current) return failed(current.error());

  core::json::Value record = core::json::Value::object();
  record["loader"] = loader;
  record["mcVersion"] = mc_version;
  if (loader_version) record["loaderVersion"] = *loader_version;
  if (installed_loader_version) record["installedLoaderVersion"] = *installed_loader_version;
  if (*current) {
    for (std::string_view key : kKeptRecordKeys) {
      if (const core::json::Value* value = core::json::find_member(**current, key)) record[std::string(key)] = *value;
    }
  }
  if (auto stored = store_loader_record(server_folder, record); !stored) return failed(stored.error());
  return {};
}

bool record_loader_version_differs(const core::json::Value& record, std::string_view loader_version) {
  const std::string* recorded = core::json::find_string(record, "loaderVersion");
  return recorded == nullptr || *recorded != loader_version;
}

std::optional<std::string> effective_loader_version(const std::optional<std::string>& requested,
                                                    const std::optional<core::json::Value>& record,
                                                    std::string_view loader, std::string_view mc_version) {
  if (requested) return requested;
  if (!record) return std::nullopt;
  const std::string* recorded_loader = core::json::find_string(*record, "loader");
  const std::string* recorded_version = core::json::find_string(*record, "mcVersion");
  if (recorded_loader == nullptr || *recorded_loader != loader || recorded_version == nullptr ||
      *recorded_version != mc_version) {
    return std::nullopt;
  }
  if (const std::string* installed = core::json::find_string(*record, "installedLoaderVersion")) return *installed;
  return std::nullopt;
}

}  // namespace vantrel::game::minecraft_install
