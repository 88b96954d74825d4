#include "core/json/lookup.hpp"

#include <limits>
#include <nlohmann/json.hpp>

namespace vantrel::core::json {

const Value* find_member(const Value& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto& object = value.get_ref<const Value::object_t&>();
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

const std::string* find_string(const Value& value, std::string_view key) {
  const Value* member = find_member(value, key);
  return member != nullptr && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

const Value* find_object(const Value& value, std::string_view key) {
  const Value* member = find_member(value, key);
  return member != nullptr && member->is_object() ? member : nullptr;
}

const Value* find_array(const Value& value, std::string_view key) {
  const Value* member = find_member(value, key);
  return member != nullptr && member->is_array() ? member : nullptr;
}

std::optional<std::int64_t> as_int64(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_uint64(const Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number >= 0) return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

bool is_string_equal(const Value& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace vantrel::core::json
