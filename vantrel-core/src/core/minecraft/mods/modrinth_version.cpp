#include "core/minecraft/mods/modrinth_version.hpp"

#include <nlohmann/json.hpp>

#include "core/json/lookup.hpp"
#include "core/minecraft/split_items.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::minecraft {
namespace {

bool has_version_type(const json::Value& version, std::string_view type) {
  const json::Value* value = json::find_member(version, "version_type");
  return value != nullptr && json::is_string_equal(*value, type);
}

const json::Value* first_with_version_type(const json::Value::array_t& list, std::string_view type) {
  for (const json::Value& entry : list) {
    if (entry.is_object() && has_version_type(entry, type)) return &entry;
  }
  return nullptr;
}

bool array_holds_string(const json::Value& value, std::string_view key, std::string_view text) {
  const json::Value* array = json::find_array(value, key);
  if (array == nullptr) return false;
  for (const json::Value& item : *array) {
    if (json::is_string_equal(item, text)) return true;
  }
  return false;
}

}  // namespace

std::optional<ModrinthVersion> read_modrinth_version(const json::Value& value) {
  const json::Value* version = &value;
  if (value.is_array()) {
    const auto& list = value.get_ref<const json::Value::array_t&>();
    if (list.empty()) return std::nullopt;
    version = first_with_version_type(list, "release");
    if (version == nullptr) version = first_with_version_type(list, "beta");
    if (version == nullptr) version = &list.front();
  }
  if (!version->is_object()) return std::nullopt;

  const json::Value* files = json::find_array(*version, "files");
  if (files == nullptr || files->empty()) return std::nullopt;
  const json::Value* file = &files->front();
  for (const json::Value& candidate : *files) {
    const json::Value* primary = json::find_member(candidate, "primary");
    if (primary != nullptr && primary->is_boolean() && primary->get<bool>()) {
      file = &candidate;
      break;
    }
  }

  const std::string* project_id = json::find_string(*version, "project_id");
  const std::string* id = json::find_string(*version, "id");
  if (project_id == nullptr || id == nullptr) return std::nullopt;
  const std::string* url = json::find_string(*file, "url");
  const std::string* file_name = json::find_string(*file, "filename");
  if (url == nullptr || file_name == nullptr) return std::nullopt;

  ModrinthVersion result;
  result.project_id = *project_id;
  result.id = *id;
  result.url = *url;
  result.file_name = *file_name;
  if (const json::Value* hashes = json::find_member(*file, "hashes")) {
    if (const std::string* sha1 = json::find_string(*hashes, "sha1")) {
      if (auto checked = valid_sha1(*sha1)) result.sha1 = unicode::to_ascii_lower(*checked);
    }
  }
  if (const json::Value* dependencies = json::find_array(*version, "dependencies")) {
    result.dependencies = collect_dependency_ids(dependencies->get_ref<const json::Value::array_t&>());
  }
  return result;
}

std::optional<std::string> valid_sha1(const std::optional<std::string>& text) {
  if (!text || text->size() != 40) return std::nullopt;
  for (char c : *text) {
    if (!unicode::is_ascii_hex_digit(c)) return std::nullopt;
  }
  return text;
}

std::optional<std::string> modrinth_dependency_filter(const std::vector<json::Value>& dependencies,
                                                      std::size_t& position) {
  while (position < dependencies.size()) {
    const json::Value& dependency = dependencies[position++];
    const json::Value* type = json::find_member(dependency, "dependency_type");
    if (type == nullptr || !json::is_string_equal(*type, "required")) continue;
    if (const std::string* project_id = json::find_string(dependency, "project_id")) return *project_id;
  }
  return std::nullopt;
}

std::vector<std::string> collect_dependency_ids(const std::vector<json::Value>& dependencies) {
  std::vector<std::string> ids;
  std::size_t position = 0;
  while (auto id = modrinth_dependency_filter(dependencies, position)) ids.push_back(std::move(*id));
  return ids;
}

const json::Value* modrinth_version_matches(const std::vector<json::Value>& versions, std::size_t& position,
                                            std::string_view loader, std::string_view minecraft_version) {
  while (position < versions.size()) {
    const json::Value& version = versions[position++];
    if (!version.is_object()) continue;
    const bool loader_fits = array_holds_string(version, "loaders", loader) ||
                             (loader == "quilt" && array_holds_string(version, "loaders", "fabric"));
    if (!loader_fits || !array_holds_string(version, "game_versions", minecraft_version)) continue;
    const json::Value* status = json::find_member(version, "status");
    if (status != nullptr && json::is_string_equal(*status, "archived")) continue;
    return &version;
  }
  return nullptr;
}

std::vector<std::string> split_entry_list(std::string_view text) { return split_trimmed_items(text, ',', '\n'); }

std::set<std::string> distinct_map_values(const std::map<std::string, std::string>& map) {
  std::set<std::string> values;
  for (const auto& [key, value] : map) values.insert(value);
  return values;
}

}  // namespace vantrel::core::minecraft
