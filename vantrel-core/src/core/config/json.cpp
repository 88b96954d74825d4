#include "core/config/json.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::config {
namespace {

// The segments of a dotted path, or none when any is empty.
std::optional<std::vector<std::string_view>> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = path.find('.', start);
    std::string_view segment = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (segment.empty()) return std::nullopt;
    segments.push_back(segment);
    if (dot == std::string_view::npos) return segments;
    start = dot + 1;
  }
}

void remove_path(json::Value& document, std::string_view path) {
  auto segments = split_path(path);
  if (!segments) return;
  json::Value* group = &document;
  for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
    auto it = group->find(std::string((*segments)[i]));
    if (it == group->end() || !it->is_object()) return;
    group = &*it;
  }
  group->erase(std::string(segments->back()));
}

std::optional<JsonConfigError> set_path(json::Value& document, std::string_view path, const json::Value& value) {
  auto segments = split_path(path);
  if (!segments) return std::nullopt;
  json::Value* group = &document;
  for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
    std::string key((*segments)[i]);
    auto it = group->find(key);
    if (it == group->end()) it = group->emplace(std::move(key), json::Value::object()).first;
    if (!it->is_object()) {
      std::size_t walked_end = static_cast<std::size_t>((*segments)[i].data() + (*segments)[i].size() - path.data());
      return JsonConfigError{JsonConfigErrorKind::NotAGroup, std::string(path.substr(0, walked_end))};
    }
    group = &*it;
  }
  (*group)[std::string(segments->back())] = value;
  return std::nullopt;
}

}  // namespace

std::string fmt_config_edit_error(const JsonConfigError& e) {
  switch (e.kind) {
    case JsonConfigErrorKind::NotAnObject: break;
    case JsonConfigErrorKind::NotAGroup:
      return fmt::format("the game configuration has a value at \"{}\" where a group of settings was expected", e.path);
  }
  return "the existing game configuration is not a JSON object";
}

std::expected<std::string, JsonConfigError> set_json_config_paths(std::string_view text,
                                                                  std::span<const JsonSetting> sets,
                                                                  std::span<const std::string> removals) {
  json::Value document = json::Value::object();
  if (!unicode::trim_white_space(text).empty()) {
    auto parsed = json::parse_value(text, json::ParseOptions{.max_depth = 127});
    if (!parsed || !parsed->is_object()) return std::unexpected(JsonConfigError{JsonConfigErrorKind::NotAnObject, {}});
    document = std::move(*parsed);
  }
  for (const auto& path : removals) remove_path(document, path);
  for (const auto& [path, value] : sets) {
    if (auto failure = set_path(document, path, value)) return std::unexpected(std::move(*failure));
  }
  std::string out = json::write_pretty(document);
  out.push_back('\n');
  return out;
}

}  // namespace vantrel::core::config
