#include <fmt/format.h>

#include "core/minecraft/loader/loader_versions.hpp"
#include "game/minecraft/install/server_installers.hpp"

namespace vantrel::game::minecraft_install {

std::expected<std::string, std::string> pick_loader_build(std::string_view loader, std::string_view build_list,
                                                          std::string_view mc_version,
                                                          const std::optional<std::string>& requested) {
  if (loader == "forge") return core::minecraft::forge_build_for(build_list, mc_version, requested);
  return core::minecraft::pick_neoforge_build(build_list, mc_version, requested);
}

std::string put_in_place_error(std::string_view flavour, std::string_view error) {
  return fmt::format("The {} server could not be put in place: {}", flavour, error);
}

}  // namespace vantrel::game::minecraft_install
