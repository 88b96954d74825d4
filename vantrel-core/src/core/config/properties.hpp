// Editing a key=value properties text in place: "#" comment lines, blank lines and lines
// without "=" are kept as they are, and keys compare exactly (case-sensitive).
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::core::config {

// Drops every line that sets one of `keys`, then the blank lines at the end. The text
// comes back unchanged when it or `keys` is empty.
[[nodiscard]] std::string remove_properties_keys(std::string_view text, std::span<const std::string> keys);

using PropertiesValue = std::pair<std::string, std::string>;
using PropertiesValueFormatter = std::function<std::string(std::string_view value)>;

// Replaces every line of a key that `values` names by "key=formatted value" and appends
// the keys the text lacks, in list order; blank lines at the end are dropped and the
// result ends with one line feed.
[[nodiscard]] std::string write_properties_values(std::string_view text, std::span<const PropertiesValue> values,
                                                  const PropertiesValueFormatter& format);

}  // namespace vantrel::core::config
