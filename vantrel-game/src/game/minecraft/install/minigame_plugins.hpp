// Installing a Paper, Spigot or Bukkit server's minigame plugins from the product's plugin
// downloads into its "plugins" folder. Addresses elsewhere are skipped with a console line.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "game/minecraft/install/install_context.hpp"
#include "game/protocol/minecraft_install.hpp"

namespace vantrel::game::minecraft_install {

// Nothing happens, and nothing is logged, when the plan is empty (another loader, or no
// address). Failures: "The plugins folder cannot be created: {}", "The plugin install was
// cancelled.", "The minigame plugin {} could not be installed: {}".
[[nodiscard]] std::expected<void, std::string> install_minigame_plugins(const std::filesystem::path& server_folder,
                                                                        std::string_view loader,
                                                                        const protocol::PluginsRequest& request,
                                                                        const LogSink& log, const CancelCheck& cancel);

}  // namespace vantrel::game::minecraft_install
