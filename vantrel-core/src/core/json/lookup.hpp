// Forgiving lookups in JSON documents published by others (vendor metadata, mod files):
// a key is looked up only in an object, and a value of the wrong kind counts as missing,
// so a reader never fails on a document's shape, only on what it needs and lacks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace vantrel::core::json {

// The member's value; nothing when `value` is no object or has no such key.
[[nodiscard]] const Value* find_member(const Value& value, std::string_view key);
// The member when it is a string, an object or an array.
[[nodiscard]] const std::string* find_string(const Value& value, std::string_view key);
[[nodiscard]] const Value* find_object(const Value& value, std::string_view key);
[[nodiscard]] const Value* find_array(const Value& value, std::string_view key);

// An integer from -2^63 to 2^63-1, whichever integer kind holds it; never a float.
[[nodiscard]] std::optional<std::int64_t> as_int64(const Value& value);
// An integer of 0 or more; never a float.
[[nodiscard]] std::optional<std::uint64_t> as_uint64(const Value& value);

// True when the value is the string `text` exactly.
[[nodiscard]] bool is_string_equal(const Value& value, std::string_view text);

}  // namespace vantrel::core::json
