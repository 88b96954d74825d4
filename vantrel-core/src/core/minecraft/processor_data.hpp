// The entries of a loader's processor data that the client uses: each entry names a
// client value and a server value, and the client launcher keeps only the first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/value.hpp"

namespace vantrel::core::minecraft {

// The key with the entry's "client" text, when the value is an object whose "client" is
// a string; nothing otherwise.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> client_data_value(std::string_view key,
                                                                                   const json::Value& value);

}  // namespace vantrel::core::minecraft
