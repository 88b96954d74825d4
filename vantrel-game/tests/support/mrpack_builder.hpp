// Modrinth modpacks and mod jars made in tests: a .mrpack is a zip holding
// "modrinth.index.json" and override files; a mod jar holds its loader's metadata.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/zip_writer.hpp"

namespace vantrel::test {

// The bytes of a zip archive holding the entries.
[[nodiscard]] std::string zip_bytes(const std::vector<ZipEntry>& entries);

// A pack whose index is `index` (written compact) followed by the other entries.
[[nodiscard]] std::string mrpack_bytes(const nlohmann::json& index, const std::vector<ZipEntry>& entries = {});

// An index for a Minecraft version, with a loader key when given ("fabric-loader": …).
[[nodiscard]] nlohmann::json modpack_index(const std::string& mc_version, const std::string& loader_key = "",
                                           const std::string& loader_version = "",
                                           nlohmann::json files = nlohmann::json::array());

// A Fabric mod jar: its fabric.mod.json names the id, the environment ("*", "client",
// "server") and the required mods.
[[nodiscard]] std::string fabric_mod_jar(const std::string& id, const std::string& environment = "*",
                                         const std::vector<std::string>& depends = {});

}  // namespace vantrel::test
