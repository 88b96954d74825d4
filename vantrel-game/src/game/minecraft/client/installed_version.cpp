#include "game/minecraft/client/installed_version.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/json/parse.hpp"
#include "core/json/record.hpp"
#include "core/json/write.hpp"
#include "core/minecraft/library_path.hpp"
#include "core/minecraft/version_file.hpp"
#include "game/minecraft/client/atomic_part_write.hpp"
#include "game/minecraft/client/version_paths.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace mc = core::minecraft;
namespace json = core::json;

void append_text_member(std::string& out, std::string_view key, std::string_view text) {
  out.push_back(',');
  json::append_quoted(out, key);
  out.push_back(':');
  json::append_quoted(out, text);
}

void append_kept_member(std::string& out, std::string_view key, const json::Value& value) {
  out.push_back(',');
  json::append_quoted(out, key);
  out.push_back(':');
  mc::write_kept_value_json(value, out);
}

void append_other_keys(std::string& out, const json::OtherKeys& extra) {
  for (const auto& [key, value] : extra) append_kept_member(out, key, value.get());
}

void write_library_downloads_json(const mc::LibraryDownloads& downloads, std::string& out) {
  out.push_back('{');
  if (downloads.artifact) {
    out += "\"artifact\":";
    mc::write_download_json(*downloads.artifact, out);
  }
  if (downloads.classifiers) {
    if (downloads.artifact) out.push_back(',');
    out += "\"classifiers\":{";
    bool first = true;
    for (const auto& [classifier, download] : *downloads.classifiers) {
      if (!first) out.push_back(',');
      first = false;
      json::append_quoted(out, classifier);
      out.push_back(':');
      mc::write_download_json(download, out);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

void write_library_json(const mc::Library& library, std::string& out) {
  out += "{\"name\":";
  json::append_quoted(out, library.name);
  if (library.downloads) {
    out += ",\"downloads\":";
    write_library_downloads_json(*library.downloads, out);
  }
  if (library.natives) {
    out += ",\"natives\":{";
    bool first = true;
    for (const auto& [os, classifier] : *library.natives) {
      if (!first) out.push_back(',');
      first = false;
      json::append_quoted(out, os);
      out.push_back(':');
      json::append_quoted(out, classifier);
    }
    out.push_back('}');
  }
  if (library.rules) {
    out += ",\"rules\":";
    mc::write_rules_json(*library.rules, out);
  }
  out += library.include_in_classpath ? ",\"include_in_classpath\":true" : ",\"include_in_classpath\":false";
  append_other_keys(out, library.extra);
  out.push_back('}');
}

}  // namespace

std::string write_version_info_json(const mc::VersionInfo& version) {
  std::string out;
  out.reserve(4096 + version.libraries.size() * 512);
  out += "{\"id\":";
  json::append_quoted(out, version.id);
  append_text_member(out, "type", version.type);
  append_text_member(out, "mainClass", version.mainClass);
  append_text_member(out, "releaseTime", version.releaseTime);
  append_text_member(out, "time", version.time);
  out += ",\"libraries\":[";
  for (std::size_t i = 0; i < version.libraries.size(); ++i) {
    if (i > 0) out.push_back(',');
    write_library_json(version.libraries[i], out);
  }
  out.push_back(']');
  if (version.arguments) {
    out += ",\"arguments\":{";
    mc::OpenJsonObject arguments{out};
    if (!version.arguments->game.empty()) mc::write_arguments_json(arguments, "game", version.arguments->game);
    if (!version.arguments->jvm.empty()) mc::write_arguments_json(arguments, "jvm", version.arguments->jvm);
    out.push_back('}');
  }
  if (version.minecraftArguments) append_text_member(out, "minecraftArguments", *version.minecraftArguments);
  if (version.assetIndex) append_kept_member(out, "assetIndex", version.assetIndex->get());
  if (version.logging) append_kept_member(out, "logging", version.logging->get());
  if (version.data) append_kept_member(out, "data", version.data->get());
  if (version.processors) append_kept_member(out, "processors", version.processors->get());
  append_other_keys(out, version.extra);
  out.push_back('}');
  return out;
}

std::expected<mc::VersionInfo, json::ReadError> parse_version_info(std::string_view bytes) {
  auto node = json::parse_node(bytes, json::ParseOptions{.max_depth = mc::kVersionFileMaxDepth});
  if (!node) {
    // Bytes after a well-formed object: a fault inside the object is met first when the
    // file is read front to back, so it is the one reported.
    if (node.error().message == "trailing characters") {
      if (auto record = mc::read_version_info(bytes); !record) return record;
    }
    return std::unexpected(node.error());
  }
  return json::read_from_node<mc::VersionInfo>(*node, json::ReadContext{.refuse_duplicates = true});
}

void save_version_info(const std::filesystem::path& base, std::string_view id, const mc::VersionInfo& version) {
  const std::filesystem::path path = version_json_path(base, id);
  const std::string bytes = write_version_info_json(version);
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  (void)write_file_atomic_part(path, bytes);
}

bool library_set_consistent(std::span<const mc::Library> libraries) {
  struct Copies {
    std::size_t count = 0;
    bool any_on_classpath = false;
  };
  std::map<std::string, Copies> by_key;
  for (const mc::Library& library : libraries) {
    Copies& copies = by_key[mc::library_key(library.name)];
    ++copies.count;
    copies.any_on_classpath = copies.any_on_classpath || library.include_in_classpath;
  }
  for (const auto& [key, copies] : by_key) {
    if (copies.count >= 2 && !copies.any_on_classpath) return false;
  }
  return true;
}

}  // namespace vantrel::game::minecraft_client
