#include "core/minecraft/modpack/modpack_link.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/json/lookup.hpp"
#include "core/minecraft/mods/modrinth_address.hpp"
#include "core/minecraft/mods/modrinth_hosts.hpp"
#include "core/minecraft/mods/modrinth_version.hpp"
#include "core/text/percent_encode.hpp"
#include "core/unicode.hpp"

namespace vantrel::core::minecraft {
namespace {

constexpr std::string_view kVersionPart = "/version/";

// The text after the modpack page marker, when the text holds one.
std::optional<std::string_view> after_page_marker(std::string_view trimmed) {
  const std::size_t marker = trimmed.find(modrinth_modpack_page_marker);
  if (marker == std::string_view::npos) return std::nullopt;
  return trimmed.substr(marker + modrinth_modpack_page_marker.size());
}

const json::Value* first_version_of_type(const json::Value::array_t& list, std::string_view type) {
  for (const json::Value& entry : list) {
    if (!entry.is_object()) continue;
    const json::Value* version_type = json::find_member(entry, "version_type");
    if (version_type != nullptr && json::is_string_equal(*version_type, type)) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string_view leading_path_segment(std::string_view text) { return text.substr(0, text.find_first_of("/?#")); }

std::string modpack_cache_key(std::string_view text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:016x}", hash);
}

ModpackLink parse_modrinth_modpack_link(std::string_view text, std::string_view api_base) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (auto rest = after_page_marker(trimmed)) {
    if (const std::size_t version = rest->find(kVersionPart); version != std::string_view::npos) {
      const std::string_view id = leading_path_segment(rest->substr(version + kVersionPart.size()));
      return {ModpackLink::ApiLookup{fmt::format("{}/version/{}", api_base, percent_encode(id)), false}};
    }
    return {ModpackLink::ApiLookup{fmt::format("{}/project/{}/version?version_type=release&featured=true", api_base,
                                               percent_encode(leading_path_segment(*rest))),
                                   true}};
  }
  const bool on_file_host = is_https_url(trimmed) && url_host(trimmed) == modrinth_file_host;
  if (!on_file_host && trimmed.find("://") != std::string_view::npos) {
    return {ModpackLink::Refused{std::string(kOnlyModrinthModpacks)}};
  }
  return {ModpackArchive{std::string(trimmed), modpack_cache_key(trimmed), std::nullopt}};
}

std::optional<std::string> modpack_all_versions_url(std::string_view text, std::string_view api_base) {
  auto rest = after_page_marker(unicode::trim_white_space(text));
  if (!rest) return std::nullopt;
  return fmt::format("{}/project/{}/version", api_base, percent_encode(leading_path_segment(*rest)));
}

std::expected<std::optional<ModpackArchive>, std::string> parse_modpack_versions(bool version_list,
                                                                                 const json::Value& answer) {
  const json::Value* version = &answer;
  if (version_list) {
    if (!answer.is_array()) return std::unexpected("the modpack version list is not a list");
    const auto& list = answer.get_ref<const json::Value::array_t&>();
    if (list.empty()) return std::optional<ModpackArchive>();
    version = first_version_of_type(list, "release");
    if (version == nullptr) version = first_version_of_type(list, "beta");
    if (version == nullptr) version = &list.front();
  }
  const std::string* id = json::find_string(*version, "id");
  if (id == nullptr) return std::unexpected("the modpack version has no id");
  const json::Value* files = json::find_array(*version, "files");
  if (files == nullptr) return std::unexpected("the modpack version has no files");

  const json::Value* file = files->empty() ? nullptr : &files->front();
  for (const json::Value& candidate : *files) {
    const json::Value* primary = json::find_member(candidate, "primary");
    if (candidate.is_object() && primary != nullptr && primary->is_boolean() && primary->get<bool>()) {
      file = &candidate;
      break;
    }
  }
  const std::string* url = file == nullptr ? nullptr : json::find_string(*file, "url");
  if (url == nullptr) return std::unexpected("the modpack version publishes no archive");

  ModpackArchive archive{*url, *id, std::nullopt};
  if (const json::Value* hashes = json::find_object(*file, "hashes")) {
    if (const std::string* sha1 = json::find_string(*hashes, "sha1")) {
      if (auto checked = valid_sha1(*sha1)) archive.sha1 = unicode::to_ascii_lower(*checked);
    }
  }
  return std::optional<ModpackArchive>(std::move(archive));
}

}  // namespace vantrel::core::minecraft
