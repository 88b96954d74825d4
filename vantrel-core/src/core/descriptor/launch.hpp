// How a game's server is started on one platform: the program (from the installed
// software, or one the host supplies), its arguments, environment and working folder.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/read_error.hpp"

namespace vantrel::core::descriptor {

// The folder a launch's `cwd` is relative to.
enum class CwdBase : std::uint8_t { server, runtime };

// A program the host supplies in place of one from the installed software. Any name
// other than "java" reads as `other`, which validation refuses.
enum class HostProgram : std::uint8_t { java, other };

struct Launch {
  std::string exe;                         // relative to the runtime folder; never a template
  std::vector<std::string> args;           // templates
  std::map<std::string, std::string> env;  // variable name to value template
  std::optional<std::string> cwd;          // none: "."
  CwdBase cwd_base = CwdBase::server;
  std::optional<HostProgram> program;

  friend bool operator==(const Launch&, const Launch&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, CwdBase& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, HostProgram& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Launch& out, json::ReadContext& ctx);
void write_value(json::Node& out, CwdBase value);
void write_value(json::Node& out, HostProgram value);
void write_value(json::Node& out, const Launch& value);

[[nodiscard]] std::expected<Launch, DescriptorReadError> deserialize_launch(json::Value value);
[[nodiscard]] std::expected<CwdBase, DescriptorReadError> deserialize_cwd_base(json::Value value);
// Null gives none.
[[nodiscard]] std::expected<std::optional<HostProgram>, DescriptorReadError> deserialize_host_program(
    json::Value value);

}  // namespace vantrel::core::descriptor
