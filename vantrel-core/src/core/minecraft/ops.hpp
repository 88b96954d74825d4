// Operator, whitelist and ban commands typed into a Minecraft server's console, recognised
// so that the same change can be carried into the server's stored settings or its files.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "core/reporting/request.hpp"

namespace vantrel::core::minecraft {

struct OpPlayer {
  std::string name;
  friend bool operator==(const OpPlayer&, const OpPlayer&) = default;
};
struct DeopPlayer {
  std::string name;
  friend bool operator==(const DeopPlayer&, const DeopPlayer&) = default;
};
// A reason typed after the name is accepted and not kept.
struct BanPlayer {
  std::string name;
  friend bool operator==(const BanPlayer&, const BanPlayer&) = default;
};
struct PardonPlayer {
  std::string name;
  friend bool operator==(const PardonPlayer&, const PardonPlayer&) = default;
};
struct WhitelistAdd {
  std::string name;
  friend bool operator==(const WhitelistAdd&, const WhitelistAdd&) = default;
};
struct WhitelistRemove {
  std::string name;
  friend bool operator==(const WhitelistRemove&, const WhitelistRemove&) = default;
};
struct WhitelistOn {
  friend bool operator==(const WhitelistOn&, const WhitelistOn&) = default;
};
struct WhitelistOff {
  friend bool operator==(const WhitelistOff&, const WhitelistOff&) = default;
};

using AccessListChange = std::variant<OpPlayer, DeopPlayer, BanPlayer, PardonPlayer, WhitelistAdd, WhitelistRemove,
                                      WhitelistOn, WhitelistOff>;

// The changes that carry a player name.
enum class NamedAccessChange { op, deop, ban, pardon, whitelist_add, whitelist_remove };

// "op NAME", "deop NAME", "ban NAME [reason]", "pardon NAME", "whitelist add|remove NAME",
// "whitelist on|off", with an optional leading "/" and the words in any ASCII case. A
// name is 1 to 16 of A-Z, a-z, 0-9 and "_". Anything else, or anything more, is not one.
[[nodiscard]] std::optional<AccessListChange> parse_access_list_command(std::string_view command);

// What saves a console's access-list change in the server's stored settings: the
// request, and the line that confirms it in the console.
struct AccessListUpdate {
  reporting::Request request;
  std::string message;
};

// The change applied to the server's record as the web service returns it; nothing when
// the stored settings already say what the change asks. The request's path carries the
// server id percent-encoded, so an id cannot reach another path.
[[nodiscard]] std::optional<AccessListUpdate> apply_access_list_change(const AccessListChange& change,
                                                                       const json::Value& server,
                                                                       std::string_view server_id);

// The names stored under `key` (a text of comma-separated names), or else under the
// first of `alternatives` that holds an array (its texts, as they are).
[[nodiscard]] std::vector<std::string> split_env_list(const json::Value& env, std::string_view key,
                                                      std::initializer_list<std::string_view> alternatives);

// The longest start of the text made of A-Z, a-z, 0-9 and "_".
[[nodiscard]] std::string_view player_name_chars(std::string_view text);

// That change for the name, when the whole text is a valid player name.
[[nodiscard]] std::optional<AccessListChange> access_change_for_name(std::string_view text, NamedAccessChange kind);

}  // namespace vantrel::core::minecraft
