#include "core/minecraft/modjar.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/json/lookup.hpp"
#include "core/json/parse.hpp"
#include "core/read_limits.hpp"
#include "core/unicode.hpp"
#include "core/zip/entry.hpp"

namespace vantrel::core::minecraft {
namespace {

// Dependencies on the game or its loaders are requirements, not other mods.
constexpr std::array<std::string_view, 8> kPlatformModIds{"minecraft", "java",         "forge",         "neoforge",
                                                          "fabric",    "fabricloader", "fabric-loader", "quilt_loader"};

bool is_platform_mod_id(std::string_view id) {
  const std::string lower = unicode::to_ascii_lower(id);
  for (std::string_view platform : kPlatformModIds) {
    if (lower == platform) return true;
  }
  return false;
}

// The exact texts that mark a Forge dependency as required.
constexpr std::array<std::string_view, 4> kRequiredMarkers{"mandatory = true", "mandatory=true", "type = \"required\"",
                                                           "type=\"required\""};

std::size_t skip_toml_white_space(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const unicode::Decoded decoded = unicode::decode_at(text, at);
    if (!decoded.valid || !unicode::is_white_space(decoded.scalar)) break;
    at += decoded.length;
  }
  return at;
}

std::optional<std::string> mod_json_text_or_nested(const json::Value& root, std::string_view key,
                                                   std::string_view nested) {
  if (const json::Value* value = json::find_member(root, key)) {
    return value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
  }
  if (const json::Value* parent = json::find_object(root, nested)) {
    if (const std::string* text = json::find_string(*parent, key)) return *text;
  }
  return std::nullopt;
}

ModJarInfo parse_json_metadata(std::string_view text) {
  auto parsed = json::parse_value(text);
  if (!parsed || !parsed->is_object()) return {};
  const json::Value& root = *parsed;

  ModJarInfo info;
  const std::optional<std::string> environment = mod_json_text_or_nested(root, "environment", "minecraft");
  info.mod_id = mod_json_text_or_nested(root, "id", "quilt_loader");

  const json::Value* depends = json::find_member(root, "depends");
  if (depends == nullptr) {
    if (const json::Value* quilt = json::find_object(root, "quilt_loader"))
      depends = json::find_member(*quilt, "depends");
  }
  std::vector<std::string> ids;
  if (depends != nullptr && depends->is_object()) {
    // fabric.mod.json maps each mod id to a version range; the names come in byte order.
    for (const auto& [name, range] : depends->items()) ids.push_back(name);
  } else if (depends != nullptr && depends->is_array()) {
    for (const json::Value& entry : *depends) {
      if (auto id = dependency_entry_id(entry)) ids.push_back(std::move(*id));
    }
  }
  for (std::string& id : ids) {
    if (!is_platform_mod_id(id)) info.dependencies.push_back(std::move(id));
  }

  if (environment == "client") {
    info.side = ModSide::client;
  } else if (environment == "server" || environment == "*") {
    info.side = ModSide::server_or_any;
  }
  return info;
}

std::optional<std::string> toml_mod_id(std::string_view text) {
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t end = text.find('\n', from);
    std::string_view line = text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (unicode::trim_start(line).starts_with("modId")) return toml_quoted_value(line, "modId");
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return std::nullopt;
}

ModJarInfo parse_toml_metadata(const std::vector<std::string>& texts) {
  constexpr std::string_view kSectionStart = "[[dependencies.";
  ModJarInfo info;
  std::vector<std::string> sides;
  for (const std::string& text : texts) {
    if (!info.mod_id) info.mod_id = toml_mod_id(text);
    for (std::size_t start = text.find(kSectionStart); start != std::string::npos;) {
      // Any "[[" table ends a section, not only the next dependencies table.
      const std::size_t next_table = text.find("[[", start + 2);
      const std::string_view section = std::string_view(text).substr(
          start, next_table == std::string::npos ? std::string::npos : next_table - start);
      start = text.find(kSectionStart, start + 2);

      const std::optional<std::string> id = toml_quoted_value(section, "modId");
      if (!id) continue;
      if (is_platform_mod_id(*id)) {
        if (auto side = toml_quoted_value(section, "side")) sides.push_back(unicode::to_ascii_upper(*side));
        continue;
      }
      bool required = false;
      for (std::string_view marker : kRequiredMarkers)
        required = required || section.find(marker) != std::string_view::npos;
      if (required && std::find(info.dependencies.begin(), info.dependencies.end(), *id) == info.dependencies.end()) {
        info.dependencies.push_back(*id);
      }
    }
  }
  // A Forge mod is client-only exactly when it gives sides for the game and its loader
  // and every one of them is the client.
  if (!sides.empty()) {
    bool all_client = true;
    for (const std::string& side : sides) all_client = all_client && side == "CLIENT";
    info.side = all_client ? ModSide::client : ModSide::server_or_any;
  }
  return info;
}

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};

}  // namespace

std::string oversized_jar_entry_text(std::string_view jar, const OversizedJarEntry& oversized) {
  return too_large_to_read_text(fmt::format("The {} in {}", oversized.entry, jar), kJarMetadataLimit);
}

std::expected<std::optional<std::string>, OversizedJarEntry> read_jar_entry_text(zip_t* jar, const char* name) {
  const zip_int64_t index = zip_name_locate(jar, name, ZIP_FL_ENC_RAW);
  if (index < 0) return std::nullopt;
  auto content = read_zip_entry(jar, static_cast<zip_uint64_t>(index), kJarMetadataLimit);
  if (!content) {
    if (content.error().kind == ZipEntryError::Kind::too_large) return std::unexpected(OversizedJarEntry{name});
    return std::nullopt;
  }
  if (!unicode::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

std::expected<ModJarInfo, OversizedJarEntry> read_mod_jar_info(std::string_view jar_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The source only borrows the bytes (freep 0); the archive owns the source once opened.
  zip_source_t* source = zip_source_buffer_create(jar_bytes.data(), jar_bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return {};
  }
  std::unique_ptr<zip_t, ZipCloser> jar(zip_open_from_source(source, ZIP_RDONLY, &error));
  zip_error_fini(&error);
  if (!jar) {
    zip_source_free(source);
    return {};
  }

  std::optional<std::string> json_text;
  for (const char* name : {"fabric.mod.json", "quilt.mod.json"}) {
    auto text = read_jar_entry_text(jar.get(), name);
    if (!text) return std::unexpected(std::move(text.error()));
    json_text = std::move(*text);
    if (json_text) break;
  }
  std::vector<std::string> toml_texts;
  if (!json_text) {
    for (const char* name : {"META-INF/neoforge.mods.toml", "META-INF/mods.toml"}) {
      auto text = read_jar_entry_text(jar.get(), name);
      if (!text) return std::unexpected(std::move(text.error()));
      if (*text) toml_texts.push_back(std::move(**text));
    }
  }
  return parse_mod_metadata(json_text, toml_texts);
}

ModJarInfo parse_mod_metadata(const std::optional<std::string>& json_text, const std::vector<std::string>& toml_texts) {
  if (json_text) return parse_json_metadata(*json_text);
  if (!toml_texts.empty()) return parse_toml_metadata(toml_texts);
  return {};
}

std::optional<std::string> toml_quoted_value(std::string_view text, std::string_view key) {
  if (key.empty()) return std::nullopt;
  for (std::size_t found = text.find(key); found != std::string_view::npos;
       found = text.find(key, found + key.size())) {
    std::size_t at = skip_toml_white_space(text, found + key.size());
    if (at >= text.size() || text[at] != '=') continue;
    at = skip_toml_white_space(text, at + 1);
    if (at >= text.size() || text[at] != '"') continue;
    const std::size_t close = text.find('"', at + 1);
    if (close == std::string_view::npos) continue;
    return std::string(text.substr(at + 1, close - at - 1));
  }
  return std::nullopt;
}

std::optional<std::string> dependency_entry_id(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (const std::string* id = json::find_string(value, "id")) return *id;
  return std::nullopt;
}

}  // namespace vantrel::core::minecraft
