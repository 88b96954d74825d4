// Minigame plugins of a Paper, Spigot or Bukkit server: the file name each plugin address
// gets in the server's "plugins" folder, and whether an address is one of the product's
// plugin downloads (only those are ever fetched).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace vantrel::core::minecraft {

struct PluginPlanEntry {
  std::string url;
  std::string file_name;

  friend bool operator==(const PluginPlanEntry&, const PluginPlanEntry&) = default;
};

// For the loaders "paper", "spigot" and "bukkit", one entry per address of the
// environment's text "CUSTOM_PLUGINS" (cut at "," and line feeds), named after the
// address's last path segment (percent-decoded, ".jar" added when missing) or, when that
// is unusable, "vantrel-plugin-" and 12 digits of the address's SHA-1. A name already
// planned drops the later address.
[[nodiscard]] std::vector<PluginPlanEntry> plan_minigame_plugins(std::string_view loader,
                                                                 const json::Value& environment);

// True for an https address on one of the product's API hosts (or `api_host`, in any
// case) whose path lies below "/api/minigame/plugins/" without "." or ".." segments.
[[nodiscard]] bool is_minigame_plugin_url(std::string_view url, const std::optional<std::string>& api_host);

}  // namespace vantrel::core::minecraft
