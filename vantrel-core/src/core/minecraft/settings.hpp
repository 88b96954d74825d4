// Player identities of a Minecraft server that runs in offline mode, where the server
// cannot ask anyone for a player's identifier and derives it from the name instead.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::core::minecraft {

// The identifier an offline-mode server gives the player of that name: the name-based
// (version 3) UUID over "OfflinePlayer:" and the name's bytes, in lower-case 8-4-4-4-12
// form. The name is used exactly as given (case matters).
[[nodiscard]] std::string offline_player_uuid(std::string_view name);

}  // namespace vantrel::core::minecraft
