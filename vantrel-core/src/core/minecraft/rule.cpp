#include "core/minecraft/rule.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace vantrel::core::minecraft {
namespace {

using json::field;
using json::Presence;
using json::WriteRule;

constexpr json::Shape<OsRule, 3> kOsRuleShape{
    .expected = "struct OsRule",
    .short_array = "",
    .fields = {field<&OsRule::name, WriteRule::skip_none>("name"),
               field<&OsRule::version, WriteRule::skip_none>("version"),
               field<&OsRule::arch, WriteRule::skip_none>("arch")},
};

constexpr json::Shape<Rule, 3> kRuleShape{
    .expected = "struct Rule",
    .short_array = "struct Rule with 3 elements",
    .fields = {field<&Rule::action>("action", Presence::required), field<&Rule::os, WriteRule::skip_none>("os"),
               field<&Rule::features, WriteRule::skip_none>("features")},
};

}  // namespace

json::Status read_value(const json::Node& node, OsRule& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kOsRuleShape, ctx);
}

json::Status read_value(const json::Node& node, Rule& out, json::ReadContext& ctx) {
  return json::read_record(node, out, kRuleShape, ctx);
}

void write_value(json::Node& out, const OsRule& value) { json::write_record(out, value, kOsRuleShape); }
void write_value(json::Node& out, const Rule& value) { json::write_record(out, value, kRuleShape); }

std::expected<std::optional<OsRule>, json::ReadError> read_os_rule(json::Value value) {
  return json::read_from_value<std::optional<OsRule>>(std::move(value));
}

std::expected<std::optional<FeatureMap>, json::ReadError> read_rule_features(json::Value value) {
  return json::read_from_value<std::optional<FeatureMap>>(std::move(value));
}

}  // namespace vantrel::core::minecraft
