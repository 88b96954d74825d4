// What a computer must offer to host a game's server: memory, free disk space,
// processor cores and a Java version.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "core/descriptor/read_error.hpp"

namespace vantrel::core::descriptor {

struct JavaRequirement {
  std::uint32_t major = 0;

  friend bool operator==(const JavaRequirement&, const JavaRequirement&) = default;
};

struct Requires {
  std::uint64_t ram_mb = 0;   // 0: no memory requirement
  std::uint64_t disk_mb = 0;  // 0: no disk requirement
  std::optional<std::uint32_t> cpu_cores;
  std::optional<JavaRequirement> java;  // none: the server does not run on Java

  friend bool operator==(const Requires&, const Requires&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, JavaRequirement& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Requires& out, json::ReadContext& ctx);
void write_value(json::Node& out, const JavaRequirement& value);
void write_value(json::Node& out, const Requires& value);

[[nodiscard]] std::expected<Requires, DescriptorReadError> deserialize_requires(json::Value value);
// Null gives none.
[[nodiscard]] std::expected<std::optional<JavaRequirement>, DescriptorReadError> deserialize_java_requirement(
    json::Value value);

}  // namespace vantrel::core::descriptor
