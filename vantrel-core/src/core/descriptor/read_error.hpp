// The failure of reading a game descriptor or one of its records, and the one path by
// which every descriptor reader turns a parsed value into a typed record.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "core/json/record.hpp"

namespace vantrel::core::descriptor {

// The reader's message ("missing field `url`", "invalid type: null, expected a string").
// Callers put their own sentence in front of the player; this text is for diagnostics.
struct DescriptorReadError {
  std::string message;

  friend bool operator==(const DescriptorReadError&, const DescriptorReadError&) = default;
};

// Reads a whole value as T by the shared record rules. The value is taken over.
template <class T>
[[nodiscard]] std::expected<T, DescriptorReadError> read_descriptor_part(json::Value&& value) {
  auto read = json::read_from_value<T>(std::move(value));
  if (!read) return std::unexpected(DescriptorReadError{std::move(read.error().message)});
  return std::move(*read);
}

}  // namespace vantrel::core::descriptor
