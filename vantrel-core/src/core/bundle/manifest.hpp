// The two records of a bundle offer's evaluation: the signed manifest of the offered
// bundle, and what the desktop application runs now. Both read from JSON text as an
// object (members by name, a member given twice refused) or as an array of the values in
// declaration order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/record.hpp"

namespace vantrel::core::bundle {

struct Manifest {
  std::string bundle;
  std::string url;
  std::string sha256;
  std::uint32_t min_host = 0;
  std::uint64_t serial = 0;
  std::string platform;
  std::string signature;  // 128 hexadecimal digits

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct Installed {
  std::optional<std::string> bundle;  // none: nothing installed
  std::uint64_t serial = 0;
  std::uint32_t host_revision = 0;
  std::string platform;

  friend bool operator==(const Installed&, const Installed&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, Manifest& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Installed& out, json::ReadContext& ctx);
void write_value(json::Node& out, const Manifest& value);
void write_value(json::Node& out, const Installed& value);

// Errors: the reader's "{what} at line {line} column {column}".
[[nodiscard]] std::expected<Manifest, std::string> deserialize_manifest(std::string_view text);
[[nodiscard]] std::expected<Installed, std::string> deserialize_installed(std::string_view text);

}  // namespace vantrel::core::bundle
