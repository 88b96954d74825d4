// The modpack a Minecraft server is to be built from, as a start request carries it
// inside its install payload, with the Geyser settings it may bring along.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json/box.hpp"
#include "core/json/record.hpp"

namespace vantrel::game::protocol {

// One setting for Geyser's YAML file: the dotted key's segments, outermost first, and
// the value to set there.
struct GeyserSetting {
  std::vector<std::string> path{};
  core::json::Box value{};

  friend bool operator==(const GeyserSetting&, const GeyserSetting&) = default;
};

struct GeyserConfig {
  std::string path{};                 // Geyser's configuration file under the server folder, "/" between folders
  std::vector<GeyserSetting> keys{};  // applied in this order

  friend bool operator==(const GeyserConfig&, const GeyserConfig&) = default;
};

struct ModpackRequest {
  std::string modpack{};  // a Modrinth modpack link or the path of a local .mrpack
  std::filesystem::path cache_dir{};
  std::string exclude_files{};
  std::string overrides_exclusions{};
  bool custom_icon = false;
  std::optional<GeyserConfig> geyser_config{};
  // Turns off the planner's automatic fixes. Only the command line sets it; a request
  // read from JSON always has it off.
  bool no_auto_fix = false;

  friend bool operator==(const ModpackRequest&, const ModpackRequest&) = default;
};

// A setting is read from and written as a two-element array: [["bedrock","port"],19132].
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, GeyserSetting& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const GeyserSetting& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, GeyserConfig& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const GeyserConfig& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, ModpackRequest& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const ModpackRequest& value);

}  // namespace vantrel::game::protocol
