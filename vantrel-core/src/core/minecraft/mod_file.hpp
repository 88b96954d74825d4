// One mod jar of a client instance: where it is downloaded from, its file name in the
// instance's mods folder, an optional SHA-1 and whether the user pinned it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace vantrel::core::minecraft {

struct ModFile {
  std::string url;
  std::string filename;
  std::optional<std::string> sha1;
  bool pinned = false;

  friend bool operator==(const ModFile&, const ModFile&) = default;
};

// One mod file straight from text (an object, or an array of its fields in order).
[[nodiscard]] std::expected<ModFile, json::ReadError> read_mod_file(std::string_view text);

// The table reader, used wherever a mod file stands inside a larger document.
[[nodiscard]] json::Status read_value(const json::Node& node, ModFile& out, json::ReadContext& ctx);
void write_value(json::Node& out, const ModFile& value);

}  // namespace vantrel::core::minecraft
