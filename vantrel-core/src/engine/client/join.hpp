// The grammar of the arguments a player's own copy of a game is started with to join a
// server ({host}, {port:NAME} and flags), and the shapes of the Microsoft Store
// identifiers a descriptor names. Pure text tests; nothing is expanded here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::core::client {

// Twelve characters, each an ASCII digit or an upper-case ASCII letter.
[[nodiscard]] bool is_store_product_id(std::string_view text);

// <Name>_<publisher hash>, split at the last "_": 3 to 50 ASCII letters, digits, "-"
// and ".", then 13 digits and lower-case ASCII letters.
[[nodiscard]] bool is_package_family_name(std::string_view text);

// "host" for "{host}", "port:NAME" for "{port:NAME}" (NAME of 1 to 32 ASCII letters,
// digits, "-" and "_"); none for anything else.
[[nodiscard]] std::optional<std::string> parse_join_placeholder(std::string_view text);

// One placeholder, or two joined by ":", and nothing else: their inner texts in order.
[[nodiscard]] std::optional<std::vector<std::string>> parse_join_template(std::string_view text);

// The NAMEs of the "port:NAME" values, in order.
[[nodiscard]] std::vector<std::string> template_port_names(const std::vector<std::string>& placeholders);

// None when the list has 1 to 16 elements, each a flag or a join template; otherwise
// the sentence (without a full stop) for the first fault.
[[nodiscard]] std::optional<std::string> check_join_args(const std::vector<std::string>& join_args);

}  // namespace vantrel::core::client
