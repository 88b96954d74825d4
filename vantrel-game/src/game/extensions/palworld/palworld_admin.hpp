// Palworld's REST administration API as the extension uses it: whether the server answers,
// its clean stop (save the world, then shut down with a wait and a message for the
// players), and who is playing. Every exchange goes through the local administration
// client, to the port and with the password the run's access names.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "game/extensions/game_extension.hpp"
#include "supervisor/local_http/local_client.hpp"

namespace vantrel::game::extensions::palworld {

// The request with Basic credentials: user "admin" and the secret called `secret_name`.
[[nodiscard]] supervisor::LocalRequest palworld_admin_credentials(supervisor::LocalRequest request,
                                                                  std::string_view secret_name);

// True once GET /v1/api/info answers 2xx; false for any other status.
[[nodiscard]] std::expected<bool, RunnerError> palworld_ready(const AccessContext& context);

// Saves the world, says so in the console, then asks for the shutdown; the server exits by
// itself after its wait. A refused save sends no shutdown.
[[nodiscard]] std::expected<void, RunnerError> palworld_stop(const StopContext& context);

// The players of GET /v1/api/players.
[[nodiscard]] std::expected<std::vector<protocol::PlayerEntry>, RunnerError> palworld_players(
    const AccessContext& context);

// One element of the players answer: a non-blank "name" (trimmed) and, from a "userId" of
// "steam_<id>" or "gdk_<id>", the platform; none for an element without a name.
[[nodiscard]] std::optional<protocol::PlayerEntry> read_palworld_player(const core::json::Value& element);

}  // namespace vantrel::game::extensions::palworld
