// The libraries of version metadata: a Maven coordinate, where its files come from, which
// natives classifier each operating system uses, the rules that decide where it applies,
// whether it goes on the classpath, and every other key of its entry, kept unread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/minecraft/rule.hpp"

namespace vantrel::core::minecraft {

struct Download {
  std::optional<std::string> path;  // relative to the libraries folder
  std::string sha1;
  std::uint64_t size = 0;
  std::string url;

  friend bool operator==(const Download&, const Download&) = default;
};

struct LibraryDownloads {
  std::optional<Download> artifact;
  std::optional<std::map<std::string, Download>> classifiers;

  friend bool operator==(const LibraryDownloads&, const LibraryDownloads&) = default;
};

struct Library {
  std::string name;
  std::optional<LibraryDownloads> downloads;
  // Operating-system name to natives classifier, which may hold "${arch}".
  std::optional<std::map<std::string, std::string>> natives;
  std::optional<std::vector<Rule>> rules;
  bool include_in_classpath = true;
  json::OtherKeys extra;  // "url", "extract", "downloadable" and any other key

  friend bool operator==(const Library&, const Library&) = default;
};

// The named fields of a library entry, in their order.
enum class LibraryField : std::uint8_t { name, downloads, natives, rules, include_in_classpath };

// The field a key names (exact bytes), or the key itself, to be kept among the others.
[[nodiscard]] std::variant<LibraryField, std::string> library_field_id(std::string_view key);

// From parsed values: members visited in byte order of their keys.
[[nodiscard]] std::expected<std::vector<Library>, json::ReadError> read_library_list(json::Value value);
[[nodiscard]] std::expected<Library, json::ReadError> library_from_value(json::Value value);
[[nodiscard]] std::expected<Download, json::ReadError> download_from_value(json::Value value);
[[nodiscard]] std::expected<std::optional<std::map<std::string, Download>>, json::ReadError> read_classifiers_map(
    json::Value value);

// Straight from text: members in document order, a repeated key of a record refused,
// errors with their line and column.
[[nodiscard]] std::expected<Library, json::ReadError> read_library(std::string_view text);
[[nodiscard]] std::expected<Download, json::ReadError> read_download(std::string_view text);

// Table readers, reached from parsed values and straight from text alike.
[[nodiscard]] json::Status read_value(const json::Node& node, Download& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, LibraryDownloads& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Library& out, json::ReadContext& ctx);
void write_value(json::Node& out, const Download& value);
void write_value(json::Node& out, const LibraryDownloads& value);
void write_value(json::Node& out, const Library& value);

}  // namespace vantrel::core::minecraft
