// The host name at the head of a sign-in marker (a sign-in address without its scheme),
// which the fetcher and the game extensions trust sign-in links on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::core::engine {

// The text before the first "/", trimmed and in ASCII lower case, when it is a plain
// dotted host name (letters, digits, "-" and "."; no leading, trailing or doubled
// dot and no leading or trailing "-"); none otherwise.
[[nodiscard]] std::optional<std::string> marker_host_name(std::string_view marker);

}  // namespace vantrel::core::engine
