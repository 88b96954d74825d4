// The loader record ".vantrel-loader.json" of a Minecraft server folder: what the install
// put there (loader, Minecraft version, requested and found loader builds), with the keys
// of the mods and modpack installers ("mods", "modpackFiles", "modpackProjects") kept by
// every writer. The record is replaced atomically, and one that cannot be read is moved
// aside to ".vantrel-loader.json.damaged", never overwritten or deleted, so that the mods
// it lists are not forgotten.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/value.hpp"
#include "game/minecraft/install/install_context.hpp"

namespace vantrel::game::minecraft_install {

inline constexpr std::string_view loader_record_name = ".vantrel-loader.json";
inline constexpr std::string_view damaged_loader_record_name = ".vantrel-loader.json.damaged";
// Far more than the record of the largest modpack takes; a larger file is not read.
inline constexpr std::uint64_t loader_record_limit = 16 * 1024 * 1024;

// The record as a JSON object; nothing when it is missing or cannot be read.
[[nodiscard]] std::optional<core::json::Value> read_loader_record(const std::filesystem::path& server_folder);

// What is in the folder's place of the record: nothing, an object, or something that is
// there but cannot be read as one (with the cause, for the log).
struct DamagedLoaderRecord {
  std::string cause;
};
using LoaderRecordState = std::variant<std::monostate, core::json::Value, DamagedLoaderRecord>;
[[nodiscard]] LoaderRecordState inspect_loader_record(const std::filesystem::path& server_folder);

// The record's object for a writer to build on. A damaged record is first renamed to
// ".vantrel-loader.json.damaged" (logged with its cause) and then counts as none; when
// the rename fails, the text is "could not keep the damaged record: {}".
[[nodiscard]] std::expected<std::optional<core::json::Value>, std::string> take_loader_record_for_update(
    const std::filesystem::path& server_folder, const LogSink& log);

// Writes the object as compact JSON with sorted keys, atomically, keeping the file's mode.
// Error: the system's error text.
[[nodiscard]] std::expected<void, std::string> store_loader_record(const std::filesystem::path& server_folder,
                                                                   const core::json::Value& record);

// Writes "loader", "mcVersion" and the given builds, keeping the mods and modpack keys of
// the record there. Failure: "The server's loader record could not be written: {}".
[[nodiscard]] std::expected<void, std::string> write_loader_record(
    const std::filesystem::path& server_folder, std::string_view loader, std::string_view mc_version,
    const std::optional<std::string>& loader_version, const std::optional<std::string>& installed_loader_version,
    const LogSink& log);

// True unless the record's "loaderVersion" is this text exactly.
[[nodiscard]] bool record_loader_version_differs(const core::json::Value& record, std::string_view loader_version);

// The requested build; without one, the record's "installedLoaderVersion" when the record
// is for this loader and Minecraft version.
[[nodiscard]] std::optional<std::string> effective_loader_version(const std::optional<std::string>& requested,
                                                                  const std::optional<core::json::Value>& record,
                                                                  std::string_view loader, std::string_view mc_version);

}  // namespace vantrel::game::minecraft_install
