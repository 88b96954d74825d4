// The names and files of the versions folder of a client base folder: the id an installed
// version goes by, its version file, and the client jar every loader of one Minecraft
// version shares.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::game::minecraft_client {

// The installed version id: the Minecraft version for "vanilla", else the Minecraft
// version, "-" and the loader build. Both the Minecraft version and the id become folder
// names, so each must be one plain file name (not empty, "." or "..", without "/", "\", ":"
// or NUL); otherwise "The version id {} cannot be used as a folder name.".
[[nodiscard]] std::expected<std::string, std::string> client_version_id(std::string_view game_version,
                                                                        std::string_view loader,
                                                                        const std::optional<std::string>& build_id);

// The id of a version with or without a loader build, under the same rule: the Minecraft
// version, or the version, "-" and the build when one is given.
[[nodiscard]] std::expected<std::string, std::string> version_id_with_build(std::string_view game_version,
                                                                            const std::optional<std::string>& build_id);

// The refusal of `client_version_id` for one id, or nothing when it can name a folder.
[[nodiscard]] std::optional<std::string> version_folder_name_refusal(std::string_view id);

// base/versions/{version}/{version}.jar
[[nodiscard]] std::filesystem::path client_jar_path(const std::filesystem::path& base, std::string_view version);
// base/versions/{id}/{id}.json
[[nodiscard]] std::filesystem::path version_json_path(const std::filesystem::path& base, std::string_view id);

}  // namespace vantrel::game::minecraft_client
