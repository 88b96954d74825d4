// Reading one JSON document as a record through both roads, the parsed value (members in
// byte order) and the text (document order, repeated keys refused), so that a table of
// cases can state what each road gives.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/parse.hpp"
#include "core/json/record.hpp"

namespace vantrel::test {

template <class T>
struct BothReads {
  std::expected<T, core::json::ReadError> from_value;
  std::expected<T, core::json::ReadError> from_text;
};

// `from_value` is the record's own value reader (`version_info_from_value`, ...); the
// document must be well-formed JSON.
template <class T, class ValueReader>
BothReads<T> read_both(std::string_view text, ValueReader from_value) {
  auto value = core::json::parse_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  if (!value) return {std::unexpected(value.error()), std::unexpected(value.error())};
  return {from_value(std::move(*value)), core::json::read_from_text<T>(text)};
}

// "(read)", or the error's text with its position when it has one.
template <class T>
std::string outcome(const std::expected<T, core::json::ReadError>& result) {
  return result ? std::string("(read)") : result.error().text();
}

// The error's message alone, without a position.
template <class T>
std::string message(const std::expected<T, core::json::ReadError>& result) {
  return result ? std::string("(read)") : result.error().message;
}

// One row of a table: the document, what the value road gives, and what the text road
// gives (null: the same message as the value road, wherever it is placed).
struct ReadCase {
  const char* json;
  const char* from_value;
  const char* from_text = nullptr;
};

template <class T, class ValueReader>
void expect_reads(const ReadCase& c, ValueReader from_value) {
  auto both = read_both<T>(c.json, from_value);
  EXPECT_EQ(outcome(both.from_value), c.from_value) << c.json;
  if (c.from_text != nullptr) {
    EXPECT_EQ(outcome(both.from_text), c.from_text) << c.json;
  } else {
    EXPECT_EQ(message(both.from_text), c.from_value) << c.json;
  }
  if (both.from_value && both.from_text) {
    EXPECT_TRUE(*both.from_value == *both.from_text) << c.json;
  }
}

}  // namespace vantrel::test
