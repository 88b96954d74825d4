// Unsigned decimal numbers as settings, options and small state files write them, and as
// sentences for people write them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::core {

// Digits only, at least one, at most `largest`. None for anything else (a sign, white
// space, another character, a larger number).
[[nodiscard]] std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t largest = UINT64_MAX);

// The same after an optional leading "+".
[[nodiscard]] std::optional<std::uint64_t> parse_plus_decimal(std::string_view text,
                                                              std::uint64_t largest = UINT64_MAX);

// The digits in groups of three, for a sentence: "131,447", "10,000,000".
[[nodiscard]] std::string grouped_decimal(std::uint64_t value);

}  // namespace vantrel::core
