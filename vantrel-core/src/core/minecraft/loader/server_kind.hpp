// The kinds of Minecraft Java server this program installs and runs, and the reading of
// a request's loader word into one. Spigot and Bukkit are no kind of their own: the
// installer builds them with BuildTools and runs them like Paper.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::core::minecraft {

enum class ServerKind : std::uint8_t { vanilla, paper, fabric, quilt, neoforge, forge };

// The kind's lower-case word ("vanilla", "paper", …), as messages print it.
[[nodiscard]] std::string_view server_kind_word(ServerKind kind);

// No word, or a blank one, is vanilla; otherwise the trimmed word in any ASCII case.
// "spigot" and "bukkit", and every word that names no kind, are refused with a message
// for the user.
[[nodiscard]] std::expected<ServerKind, std::string> server_kind_from_name(const std::optional<std::string>& name);

}  // namespace vantrel::core::minecraft
