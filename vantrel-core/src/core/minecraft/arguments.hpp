// The launch arguments of version metadata: the game and JVM argument lists, each
// argument a plain text or a text (or list of texts) that applies only where its rules
// allow it. Placeholders inside the texts are left for the launch to expand.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/minecraft/rule.hpp"

namespace vantrel::core::minecraft {

// The value of a ruled argument: one text, or a list of texts (possibly empty).
struct Values {
  struct Single {
    std::string text;
    friend bool operator==(const Single&, const Single&) = default;
  };
  struct List {
    std::vector<std::string> texts;
    friend bool operator==(const List&, const List&) = default;
  };

  std::variant<Single, List> form;

  friend bool operator==(const Values&, const Values&) = default;
};

struct Argument {
  struct Plain {
    std::string text;
    friend bool operator==(const Plain&, const Plain&) = default;
  };
  struct Ruled {
    std::vector<Rule> rules;
    Values value;
    friend bool operator==(const Ruled&, const Ruled&) = default;
  };

  std::variant<Plain, Ruled> form;

  friend bool operator==(const Argument&, const Argument&) = default;
};

struct Arguments {
  std::vector<Argument> game;
  std::vector<Argument> jvm;

  friend bool operator==(const Arguments&, const Arguments&) = default;
};

// The "arguments" of a version: none for null; an object or a positional array.
[[nodiscard]] std::expected<std::optional<Arguments>, json::ReadError> read_version_arguments(json::Value value);
// One argument list from a parsed value, which must be an array.
[[nodiscard]] std::expected<std::vector<Argument>, json::ReadError> argument_list_from_value(json::Value value);
// One argument list straight from text, a repeated key inside a ruled argument refused.
[[nodiscard]] std::expected<std::vector<Argument>, json::ReadError> read_argument_list(std::string_view text);

// Table readers, reached from parsed values and straight from text alike.
[[nodiscard]] json::Status read_value(const json::Node& node, Values::Single& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Values::List& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Values& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Argument::Plain& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Argument::Ruled& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Argument& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Arguments& out, json::ReadContext& ctx);
void write_value(json::Node& out, const Values::Single& value);
void write_value(json::Node& out, const Values::List& value);
void write_value(json::Node& out, const Values& value);
void write_value(json::Node& out, const Argument::Plain& value);
void write_value(json::Node& out, const Argument::Ruled& value);
void write_value(json::Node& out, const Argument& value);
void write_value(json::Node& out, const Arguments& value);

}  // namespace vantrel::core::minecraft
