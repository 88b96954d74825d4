// The two records of a Minecraft version file: `VersionInfo`, a whole version as the
// launcher metadata serves it (or as an installed client keeps it, or as a loader merge
// makes it), keeping every key it does not name; and `PartialVersionInfo`, a loader
// profile that inherits from a vanilla version and drops the keys it does not name.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/box.hpp"
#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/minecraft/arguments.hpp"
#include "core/minecraft/library.hpp"

namespace vantrel::core::minecraft {

struct VersionInfo {
  std::string id;
  std::string type;
  std::string mainClass;
  std::string releaseTime;
  std::string time;
  std::vector<Library> libraries;
  std::optional<Arguments> arguments;
  std::optional<std::string> minecraftArguments;
  // Kept whatever they hold; read only where they are used.
  std::optional<json::Box> assetIndex;
  std::optional<json::Box> logging;
  std::optional<json::Box> data;
  std::optional<json::Box> processors;
  // Every other key of the file, with its value unread ("downloads", "javaVersion", ...).
  json::OtherKeys extra;

  friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
};

struct PartialVersionInfo {
  std::string id;
  std::string inheritsFrom;
  std::string releaseTime;
  std::string time;
  std::string type;
  std::optional<std::string> mainClass;  // none: the vanilla main class stays
  std::optional<std::string> minecraftArguments;
  std::optional<Arguments> arguments;
  std::vector<Library> libraries;
  std::optional<json::Box> data;
  std::optional<json::Box> processors;

  friend bool operator==(const PartialVersionInfo&, const PartialVersionInfo&) = default;
};

// The named fields of a `VersionInfo`, in their order.
enum class VersionInfoField : std::uint8_t {
  id,
  type,
  mainClass,
  releaseTime,
  time,
  libraries,
  arguments,
  minecraftArguments,
  assetIndex,
  logging,
  data,
  processors,
};

// The model field a key names by exact bytes, or none.
[[nodiscard]] std::optional<VersionInfoField> version_info_field_of(std::string_view key);

// The version file of a parsed value; the value is taken over.
[[nodiscard]] std::expected<VersionInfo, json::ReadError> version_info_from_value(json::Value value);
// The loader profile of a parsed value (an object, or an array of its fields in order).
[[nodiscard]] std::expected<PartialVersionInfo, json::ReadError> partial_version_info_from_value(json::Value value);

// Table readers, reached from parsed values and straight from text alike.
[[nodiscard]] json::Status read_value(const json::Node& node, VersionInfo& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, PartialVersionInfo& out, json::ReadContext& ctx);
void write_value(json::Node& out, const VersionInfo& value);
void write_value(json::Node& out, const PartialVersionInfo& value);

}  // namespace vantrel::core::minecraft
