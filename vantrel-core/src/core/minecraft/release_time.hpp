// The release time of a version file ("releaseTime"), as the natives cut-off compares it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantrel::core::minecraft {

// Seconds since 1970-01-01T00:00:00Z of "YYYY-MM-DDTHH:MM:SS" followed by nothing, "Z", or
// an offset "+HH:MM" / "-HH:MM"; nothing for any other form (fractional seconds, "+0000",
// a lower-case "z"). Fields are not range-checked: month 13 is January of the next year.
[[nodiscard]] std::optional<std::int64_t> parse_release_time(std::string_view text);

}  // namespace vantrel::core::minecraft
