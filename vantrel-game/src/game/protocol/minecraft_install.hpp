// What a Minecraft start request asks to be installed into the server folder before the
// server starts (`install`), and the mods record the installer keeps of each mod.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json/record.hpp"
#include "core/minecraft/planner_records.hpp"
#include "game/protocol/modpack_request.hpp"

namespace vantrel::game::protocol {

struct ModsRequest {
  std::string projects{};  // Modrinth projects, separated by commas or line breaks
  std::string excluded{};  // project ids to leave out, separated the same way
  // Turns off the mods planner's automatic fixes. Only the command line sets it; a
  // request read from JSON always has it off.
  bool no_auto_fix = false;

  friend bool operator==(const ModsRequest&, const ModsRequest&) = default;
};

struct PluginsRequest {
  std::string custom_plugins{};           // plugin jar addresses, separated by commas or line breaks
  std::optional<std::string> api_host{};  // one more host whose plugin addresses are accepted

  friend bool operator==(const PluginsRequest&, const PluginsRequest&) = default;
};

struct JavaRequest {
  std::filesystem::path runtime_dir{};             // holds "java-{}" and "java-{}-jdk" runtimes
  std::optional<std::filesystem::path> bundled{};  // the desktop application's own Java

  friend bool operator==(const JavaRequest&, const JavaRequest&) = default;
};

struct Install {
  // "vanilla", "paper", "spigot", "bukkit", "fabric", "quilt", "forge" or "neoforge";
  // any other text reads and is refused by the installer.
  std::string loader{};
  std::optional<std::string> version{};         // none, empty or "LATEST": the latest release
  std::optional<std::string> loader_version{};  // none or empty: the installer chooses
  std::optional<ModsRequest> mods{};
  std::optional<ModpackRequest> modpack{};
  std::optional<PluginsRequest> plugins{};
  std::optional<JavaRequest> java{};  // none: everything runs on the request's Java

  friend bool operator==(const Install&, const Install&) = default;
};

// One mod the mods installer put into a server, under its Modrinth project id in the
// server's loader record; the planner that decides it reads and writes the same record.
using ModRecord = core::minecraft::ModRecord;

[[nodiscard]] core::json::Status read_value(const core::json::Node& node, ModsRequest& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const ModsRequest& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, PluginsRequest& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const PluginsRequest& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, JavaRequest& out,
                                            core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const JavaRequest& value);
[[nodiscard]] core::json::Status read_value(const core::json::Node& node, Install& out, core::json::ReadContext& ctx);
void write_value(core::json::Node& out, const Install& value);

}  // namespace vantrel::game::protocol
