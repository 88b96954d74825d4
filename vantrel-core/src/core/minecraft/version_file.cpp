#include "core/minecraft/version_file.hpp"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "core/json/parse.hpp"
#include "core/json/record.hpp"
#include "core/json/write.hpp"

namespace vantrel::core::minecraft {
namespace {

void append_member_key(std::string& out, std::string_view key) {
  json::append_quoted(out, key);
  out.push_back(':');
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

void write_os_rule_json(const OsRule& os, std::string& out) {
  out.push_back('{');
  bool first = true;
  auto member = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    if (!first) out.push_back(',');
    first = false;
    append_member_key(out, key);
    json::append_quoted(out, *value);
  };
  member("name", os.name);
  member("version", os.version);
  member("arch", os.arch);
  out.push_back('}');
}

void write_features_json(const FeatureMap& features, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : features) {
    if (!first) out.push_back(',');
    first = false;
    append_member_key(out, name);
    out += !value ? "null" : *value ? "true" : "false";
  }
  out.push_back('}');
}

void write_argument_json(const Argument& argument, std::string& out) {
  if (const auto* plain = std::get_if<Argument::Plain>(&argument.form)) {
    json::append_quoted(out, plain->text);
    return;
  }
  const auto& ruled = std::get<Argument::Ruled>(argument.form);
  out += "{\"rules\":";
  write_rules_json(ruled.rules, out);
  out += ",\"value\":";
  if (const auto* single = std::get_if<Values::Single>(&ruled.value.form)) {
    json::append_quoted(out, single->text);
  } else {
    const auto& texts = std::get<Values::List>(ruled.value.form).texts;
    out.push_back('[');
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::append_quoted(out, texts[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace

void write_download_json(const Download& download, std::string& out) {
  out.push_back('{');
  if (download.path) {
    append_member_key(out, "path");
    json::append_quoted(out, *download.path);
    out.push_back(',');
  }
  append_member_key(out, "sha1");
  json::append_quoted(out, download.sha1);
  out += ",\"size\":";
  append_unsigned(out, download.size);
  out += ",\"url\":";
  json::append_quoted(out, download.url);
  out.push_back('}');
}

void write_rules_json(std::span<const Rule> rules, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    if (i > 0) out.push_back(',');
    out += "{\"action\":";
    json::append_quoted(out, rule.action);
    if (rule.os) {
      out += ",\"os\":";
      write_os_rule_json(*rule.os, out);
    }
    if (rule.features) {
      out += ",\"features\":";
      write_features_json(*rule.features, out);
    }
    out.push_back('}');
  }
  out.push_back(']');
}

void write_arguments_json(OpenJsonObject& object, std::string_view key, std::span<const Argument> arguments) {
  if (object.has_member) object.out.push_back(',');
  object.has_member = true;
  append_member_key(object.out, key);
  object.out.push_back('[');
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0) object.out.push_back(',');
    write_argument_json(arguments[i], object.out);
  }
  object.out.push_back(']');
}

void write_kept_value_json(const json::Value& value, std::string& out) {
  json::append_compact(out, value, json::WriteOptions{json::ExponentSign::always});
}

std::expected<VersionInfo, json::ReadError> read_version_info(std::string_view text) {
  auto node = json::parse_node(text, json::ParseOptions{.max_depth = kVersionFileMaxDepth, .allow_trailing = true});
  if (!node) return std::unexpected(node.error());
  return json::read_from_node<VersionInfo>(*node, json::ReadContext{.refuse_duplicates = true});
}

std::variant<VersionInfoField, std::string_view> version_info_field_str(std::string_view key) {
  if (auto field = version_info_field_of(key)) return *field;
  return key;
}

std::variant<VersionInfoField, std::string> version_info_field(std::string key) {
  if (auto field = version_info_field_of(key)) return *field;
  return key;
}

}  // namespace vantrel::core::minecraft
