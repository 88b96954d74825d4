// The conditions of version metadata: when a library or a launch argument applies. A
// rule holds an action, an operating-system condition and launch features; the texts
// stay exactly as read, and what they mean is decided where rules are evaluated.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace vantrel::core::minecraft {

struct OsRule {
  std::optional<std::string> name;
  std::optional<std::string> version;
  std::optional<std::string> arch;

  friend bool operator==(const OsRule&, const OsRule&) = default;
};

// Feature name to yes/no; an entry read from null has no yes/no. Ordered by name.
using FeatureMap = std::map<std::string, std::optional<bool>>;

struct Rule {
  std::string action;
  std::optional<OsRule> os;
  std::optional<FeatureMap> features;

  friend bool operator==(const Rule&, const Rule&) = default;
};

// The OS condition of a parsed value: none for null.
[[nodiscard]] std::expected<std::optional<OsRule>, json::ReadError> read_os_rule(json::Value value);
// The features of a parsed value: none for null; a name given twice keeps the later value.
[[nodiscard]] std::expected<std::optional<FeatureMap>, json::ReadError> read_rule_features(json::Value value);

// Table readers, reached from parsed values and straight from text alike.
[[nodiscard]] json::Status read_value(const json::Node& node, OsRule& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Rule& out, json::ReadContext& ctx);
void write_value(json::Node& out, const OsRule& value);
void write_value(json::Node& out, const Rule& value);

}  // namespace vantrel::core::minecraft
