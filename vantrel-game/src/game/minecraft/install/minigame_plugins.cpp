#include "game/minecraft/install/minigame_plugins.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "core/minecraft/minigame.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/minecraft_fetch/download_to_file.hpp"

namespace vantrel::game::minecraft_install {

std::expected<void, std::string> install_minigame_plugins(const std::filesystem::path& server_folder,
                                                          std::string_view loader,
                                                          const protocol::PluginsRequest& request, const LogSink& log,
                                                          const CancelCheck& cancel) {
  core::json::Value environment = core::json::Value::object();
  environment["CUSTOM_PLUGINS"] = request.custom_plugins;
  const std::vector<core::minecraft::PluginPlanEntry> plan =
      core::minecraft::plan_minigame_plugins(loader, environment);
  if (plan.empty()) return {};

  log("[Vantrel] Installing minigame plugins...");
  const std::filesystem::path plugins = server_folder / "plugins";
  std::error_code error;
  std::filesystem::create_directories(plugins, error);
  if (error) {
    return std::unexpected(
        fmt::format("The plugins folder cannot be created: {}", supervisor::os_error_text(error.value())));
  }
  std::vector<std::string> installed;
  for (const core::minecraft::PluginPlanEntry& entry : plan) {
    if (cancel && cancel()) return std::unexpected("The plugin install was cancelled.");
    if (!core::minecraft::is_minigame_plugin_url(entry.url, request.api_host)) {
      log(fmt::format("[Vantrel] Skipped custom plugin: not a Vantrel plugin URL ({})", entry.url));
      continue;
    }
    // No digest is published for plugins: https on the product's hosts is their check.
    auto downloaded = supervisor::http_download_to_file(entry.url, plugins / entry.file_name, std::nullopt, cancel);
    if (!downloaded) {
      return std::unexpected(
          fmt::format("The minigame plugin {} could not be installed: {}", entry.file_name, downloaded.error()));
    }
    installed.push_back(entry.file_name);
  }
  if (!installed.empty()) {
    log(fmt::format("[Vantrel] Installed {} minigame plugin(s): {}", installed.size(), fmt::join(installed, ", ")));
  }
  return {};
}

}  // namespace vantrel::game::minecraft_install
