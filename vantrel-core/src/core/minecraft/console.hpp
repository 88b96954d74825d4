// Facts read from single Minecraft server console lines: readiness, players joining and
// leaving, the player limit, and the colour codes to strip first. Pure text functions
// over one line (UTF-8, without its terminator); a line that does not match gives
// nothing. The desktop addon exposes the same functions, so this file needs nothing
// beyond the standard library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::core::minecraft {

// The line without ANSI colour codes (escape or bare "[", digits and ";", then "m") and
// without section-sign formatting codes ("§" and the one character after it).
[[nodiscard]] std::string strip_ansi_escapes(std::string_view line);

// The message part of an already stripped line: leading time stamps, bracketed time
// stamps and log levels, and a "level: " prefix removed. A part of `line`.
[[nodiscard]] std::string_view console_message_text(std::string_view line);

// The player named before `marker` (" joined the game", " left the game") on a console
// line; the result is a part of `line`.
[[nodiscard]] std::optional<std::string_view> player_from_console_line(std::string_view line, std::string_view marker);

// The player named before "[/address] " on a login line whose message starts with
// `marker` ("logged in with entity id", "logged out due to"); a part of `line`.
[[nodiscard]] std::optional<std::string_view> player_from_login_line(std::string_view line, std::string_view marker);

// The number after "max-players" (or, only when that is absent, "maxplayers"), in any
// ASCII case, past spaces, colons and equals signs.
[[nodiscard]] std::optional<std::uint32_t> max_players_from_line(std::string_view line);

// True when the line says the server has finished starting.
[[nodiscard]] bool is_ready_line(std::string_view line);

}  // namespace vantrel::core::minecraft
