#include "core/minecraft/forge_installer.hpp"
#include "core/unicode.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

namespace vantrel::core::minecraft {
namespace {

constexpr std::string_view kExtractGroup = "vantrel.forge-installer-extracts";

// Only names that cannot leave the libraries folder or break a Maven coordinate.
bool is_safe_coordinate_part(std::string_view part) {
  if (part.empty() || part.find("..") != std::string_view::npos) return false;
  for (char c : part) {
    bool allowed = unicode::is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

std::string_view without_leading_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return text;
}

const json::Value* object_member(const json::Value& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

bool is_non_empty_text(const json::Value* value) {
  return value != nullptr && value->is_string() && !value->get_ref<const std::string&>().empty();
}

// The client text of a data entry that names a file inside the installer jar.
const std::string* installer_file_of(const json::Value& entry) {
  const json::Value* client = object_member(entry, "client");
  if (!is_non_empty_text(client)) return nullptr;
  const auto& text = client->get_ref<const std::string&>();
  return text.front() == '/' ? &text : nullptr;
}

}  // namespace

std::expected<std::string, std::string> installer_version_json_name(const json::Value& install_profile,
                                                                    std::string_view forge_version) {
  const json::Value* spec = object_member(install_profile, "spec");
  const json::Value* name = object_member(install_profile, "json");
  if (spec == nullptr || spec->is_null() || name == nullptr || !name->is_string()) {
    return std::unexpected(fmt::format(
        "Forge {} uses the pre-1.13 installer format, which installs from Modrinth's metadata only.", forge_version));
  }
  return std::string(without_leading_slashes(name->get_ref<const std::string&>()));
}

std::expected<std::string, std::string> installer_data_coordinate(std::string_view forge_version,
                                                                  std::string_view path) {
  std::string_view file = path;
  if (std::size_t slash = path.rfind('/'); slash != std::string_view::npos) file = path.substr(slash + 1);
  std::string_view stem = file;
  std::string_view extension = "bin";
  if (std::size_t dot = file.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = file.substr(0, dot);
    extension = file.substr(dot + 1);
  }
  if (file.empty() || !is_safe_coordinate_part(stem) || !is_safe_coordinate_part(extension) ||
      !is_safe_coordinate_part(forge_version)) {
    return std::unexpected(fmt::format("Forge's installer names a file this launcher will not write: {}", path));
  }
  return fmt::format("{}:forge:{}:{}@{}", kExtractGroup, forge_version, stem, extension);
}

json::Value installer_library_entry(const json::Value& entry, bool in_classpath) {
  json::Value marked = entry;
  if (!marked.is_object()) return marked;
  const json::Value* downloads = object_member(entry, "downloads");
  const json::Value* artifact = downloads != nullptr ? object_member(*downloads, "artifact") : nullptr;
  const json::Value* artifact_url = artifact != nullptr ? object_member(*artifact, "url") : nullptr;
  const bool downloadable = is_non_empty_text(artifact_url) || is_non_empty_text(object_member(entry, "url"));
  marked["include_in_classpath"] = in_classpath;
  marked["downloadable"] = downloadable;
  return marked;
}

std::expected<ForgeInstallerProfile, std::string> merge_forge_version_json(const json::Value& install_profile,
                                                                           const json::Value& version_json,
                                                                           std::string_view forge_version) {
  std::vector<InstallerExtract> extracts;
  json::Value data = json::Value::object();
  if (const json::Value* entries = object_member(install_profile, "data"); entries != nullptr && entries->is_object()) {
    for (const auto& [key, value] : entries->items()) {
      const std::string* file = installer_file_of(value);
      if (file == nullptr) {
        data[key] = value;
        continue;
      }
      auto coordinate = installer_data_coordinate(forge_version, *file);
      if (!coordinate) return std::unexpected(coordinate.error());
      // The processors read the file from its library path on either side.
      const std::string bracketed = "[" + *coordinate + "]";
      data[key] = json::Value{{"client", bracketed}, {"server", bracketed}};
      extracts.push_back(InstallerExtract{*coordinate, std::string(without_leading_slashes(*file))});
    }
  }

  json::Value libraries = json::Value::array();
  auto append_libraries = [&libraries](const json::Value& document, bool in_classpath) {
    const json::Value* list = object_member(document, "libraries");
    if (list == nullptr || !list->is_array()) return;
    for (const json::Value& entry : *list) libraries.push_back(installer_library_entry(entry, in_classpath));
  };
  append_libraries(version_json, true);
  append_libraries(install_profile, false);
  for (const InstallerExtract& extract : extracts) {
    libraries.push_back(
        json::Value{{"name", extract.coordinate}, {"include_in_classpath", false}, {"downloadable", false}});
  }

  if (!version_json.is_object()) return std::unexpected(std::string("Forge's version JSON is not an object."));

  json::Value merged = version_json;
  merged.erase("logging");
  merged.erase("_comment");
  merged["libraries"] = std::move(libraries);
  merged["data"] = std::move(data);
  const json::Value* processors = object_member(install_profile, "processors");
  merged["processors"] = processors != nullptr ? *processors : json::Value::array();

  auto profile = partial_version_info_from_value(std::move(merged));
  if (!profile) {
    return std::unexpected(
        fmt::format("Forge {}'s installer could not be read: {}", forge_version, profile.error().text()));
  }
  return ForgeInstallerProfile{std::move(*profile), std::move(extracts)};
}

}  // namespace vantrel::core::minecraft
