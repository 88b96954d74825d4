// The Palworld extension's settings in a game descriptor: which declared port carries
// the server's REST administration API, which secret is its admin password, and what
// the shutdown tells players. Their checks, schema, local access and console hiding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/extensions/extension_spec.hpp"
#include "core/json/value.hpp"

namespace vantrel::core::extensions {

inline constexpr std::uint64_t kPalworldMaxShutdownWait = 300;
inline constexpr std::size_t kPalworldMaxShutdownMessage = 200;

// Read afresh from the config on every use; a value of the wrong kind reads as its
// default.
struct PalworldSettings {
  std::string rest_port = "rest";      // name of the declared port of the REST API
  std::string admin_secret = "admin";  // name of the secret that is the admin password
  std::string shutdown_message = "The server is shutting down.";
  std::uint64_t shutdown_wait = 1;  // seconds, sent as "waittime"

  friend bool operator==(const PalworldSettings&, const PalworldSettings&) = default;
};

[[nodiscard]] PalworldSettings read_palworld_settings(const json::Value& config);

void palworld_validate_settings(const json::Value& config, const descriptor::GameDescriptor& descriptor,
                                std::vector<std::string>& problems, std::vector<std::string>& warnings);

[[nodiscard]] json::Value palworld_settings_schema();

// The server's own log lines about the player-list poll, which would flood the console.
[[nodiscard]] bool palworld_hides_line(std::string_view line);

// Ports: the "restPort" name; secrets: the "adminSecret" name.
[[nodiscard]] LocalAccess palworld_local_access(const json::Value& config);

}  // namespace vantrel::core::extensions
