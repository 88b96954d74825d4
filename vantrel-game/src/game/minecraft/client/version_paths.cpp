#include "game/minecraft/client/version_paths.hpp"

#include <fmt/format.h>

#include "core/minecraft/server_jar_names.hpp"

namespace vantrel::game::minecraft_client {

std::optional<std::string> version_folder_name_refusal(std::string_view id) {
  if (core::minecraft::is_safe_mod_file_name(id)) return std::nullopt;
  return fmt::format("The version id {} cannot be used as a folder name.", id);
}

std::expected<std::string, std::string> version_id_with_build(std::string_view game_version,
                                                              const std::optional<std::string>& build_id) {
  if (auto refusal = version_folder_name_refusal(game_version)) return std::unexpected(std::move(*refusal));
  std::string id(game_version);
  if (build_id) id = fmt::format("{}-{}", game_version, *build_id);
  if (auto refusal = version_folder_name_refusal(id)) return std::unexpected(std::move(*refusal));
  return id;
}

std::expected<std::string, std::string> client_version_id(std::string_view game_version, std::string_view loader,
                                                          const std::optional<std::string>& build_id) {
  return version_id_with_build(game_version, loader != "vanilla" ? build_id : std::nullopt);
}

std::filesystem::path client_jar_path(const std::filesystem::path& base, std::string_view version) {
  return base / "versions" / version / fmt::format("{}.jar", version);
}

std::filesystem::path version_json_path(const std::filesystem::path& base, std::string_view id) {
  return base / "versions" / id / fmt::format("{}.json", id);
}

}  // namespace vantrel::game::minecraft_client
