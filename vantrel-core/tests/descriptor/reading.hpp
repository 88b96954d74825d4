// Reading descriptor records from JSON text in tests, by the same path as the program:
// text parsed to a value (nesting up to 127), then read by the shared record rules.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/descriptor/game_descriptor.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"

namespace vantrel::core::descriptor::testing {

inline json::Value parsed(std::string_view text) { return *json::parse_value(text); }

template <class T>
std::expected<T, DescriptorReadError> read_as(std::string_view text) {
  auto value = json::parse_value(text, {.max_depth = 127});
  if (!value) return std::unexpected(DescriptorReadError{"not JSON: " + value.error().text()});
  if constexpr (std::is_same_v<T, GameDescriptor>) {
    return deserialize_game_descriptor(std::move(*value));
  } else {
    return read_descriptor_part<T>(std::move(*value));
  }
}

// The value a reader gave; a failure to read fails the test.
template <class T>
T take(std::expected<T, DescriptorReadError> read) {
  EXPECT_TRUE(read.has_value()) << read.error().message;
  return read ? std::move(*read) : T{};
}

inline std::expected<GameDescriptor, DescriptorReadError> read_descriptor(std::string_view text) {
  return read_as<GameDescriptor>(text);
}

// The record as compact JSON in declared member order, for readable failure output.
template <class T>
std::string compact(const T& record) {
  return json::write_compact(json::to_node_typed(record));
}

// One input of a table of reading cases: the exact error it fails with, or, when the
// error is empty, a condition the record it reads as has to meet.
template <class T>
struct ReadCase {
  std::string input;
  std::string_view error;
  std::function<bool(const T&)> holds = nullptr;
};

template <class T>
void expect_read_cases(std::span<const ReadCase<T>> cases) {
  for (const ReadCase<T>& c : cases) {
    SCOPED_TRACE(c.input);
    auto read = read_as<T>(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      if (c.holds) {
        EXPECT_TRUE(c.holds(*read)) << compact(*read);
      }
    } else {
      ASSERT_FALSE(read.has_value()) << compact(*read);
      EXPECT_EQ(read.error().message, c.error);
    }
  }
}

}  // namespace vantrel::core::descriptor::testing
