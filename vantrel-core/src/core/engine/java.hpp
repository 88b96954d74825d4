// The major Java version in what a Java program prints for "-version".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::core::engine {

// `banner` is the captured output of both streams. The first line holding `version "`
// decides: 21.0.2 and 17-ea give 21 and 17, the old numbering 1.8.0_402 gives 8. None
// when that line has no readable version or no line has one.
[[nodiscard]] std::optional<std::uint32_t> parse_java_version(std::string_view banner);

}  // namespace vantrel::core::engine
