// The grammar of the arguments and links a player's own copy of a game is started with
// to join a server ({host}, {port:NAME} and flags), their expansion against the server's
// link, and the shapes of the Microsoft Store identifiers a descriptor names. Pure text
// work.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/client/link_record.hpp"
#include "core/json/value.hpp"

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

// The refusals a player sees when a join cannot be built.
inline constexpr std::string_view kNoJoinOffered = "This game does not provide a way to join from Vantrel.";
inline constexpr std::string_view kJoinLinkRefused =
    "Vantrel could not open this game's join link. Copy the address and join from the game instead.";
inline constexpr std::string_view kNoPublicPort =
    "Vantrel does not have a public port for this server yet. Wait for it to finish starting, then try again.";

// The arguments to hand the game, one per element: flags unchanged, templates with the
// link's host and public ports filled in. Refusals: kJoinLinkRefused (the list fails
// check_join_args, or the host would not be a safe argument), kNoPublicPort.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> build_join_args(
    const std::vector<std::string>& join_args, const LinkRecord& link);

// The "steam:" link with its placeholders filled in. Refusals: kNoJoinOffered (empty or
// over 512 bytes once trimmed), kJoinLinkRefused (another scheme, a character outside
// the link alphabet, a bad placeholder, a bad host), kNoPublicPort.
[[nodiscard]] std::expected<std::string, std::string> build_join_link(std::string_view join_url,
                                                                      const LinkRecord& link);

// A copy of the text of a JSON string; none for any other value.
[[nodiscard]] std::optional<std::string> json_string_value(const json::Value& value);

}  // namespace vantrel::core::client
