// Where a game's server software comes from on each platform: the platform map, the
// runtime (download source and its details), the vendor's downloader and the markers
// by which a downloader's or installer's output shows a sign-in.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/descriptor/bootstrap.hpp"
#include "core/descriptor/launch.hpp"
#include "core/descriptor/read_error.hpp"

namespace vantrel::core::descriptor {

// How the server software is obtained. Any unknown name reads as `other`, which the
// download plan refuses.
enum class RuntimeSource : std::uint8_t { direct, steamcmd, vendor, tool, bootstrap, other };

// How a download is unpacked.
enum class ExtractKind : std::uint8_t { none, zip };

// The vendor's own downloader program.
struct Tool {
  std::string url;
  std::string sha256;
  ExtractKind extract = ExtractKind::none;
  std::string exe;  // fixed path inside the (unpacked) download

  friend bool operator==(const Tool&, const Tool&) = default;
};

// Markers in a downloader's or installer's output; an empty marker is not searched for.
struct SignIn {
  std::string url;   // begins with the sign-in site's host name
  std::string code;  // the code is the first word after it

  friend bool operator==(const SignIn&, const SignIn&) = default;
};

struct Runtime {
  RuntimeSource source = RuntimeSource::direct;
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::optional<ExtractKind> extract;  // none: nothing to unpack
  std::optional<std::uint32_t> strip_components;
  std::optional<std::string> version_setting;
  std::optional<std::uint32_t> app_id;
  std::optional<std::string> build_id;
  std::optional<std::uint64_t> size_mb;  // held, never acted on
  std::optional<Tool> tool;
  std::vector<std::string> args;          // downloader arguments; {output} and {credentials}
  std::vector<std::string> version_args;  // downloader arguments that print the available version
  std::optional<SignIn> sign_in;
  std::optional<Bootstrap> bootstrap;

  friend bool operator==(const Runtime&, const Runtime&) = default;
};

struct Platform {
  Runtime runtime;
  Launch launch;

  friend bool operator==(const Platform&, const Platform&) = default;
};

// Platform key ("linux-x64") to platform, walked in ascending byte order of the keys.
using Platforms = std::map<std::string, Platform>;

[[nodiscard]] json::Status read_value(const json::Node& node, RuntimeSource& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, ExtractKind& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Tool& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, SignIn& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Runtime& out, json::ReadContext& ctx);
[[nodiscard]] json::Status read_value(const json::Node& node, Platform& out, json::ReadContext& ctx);
void write_value(json::Node& out, RuntimeSource value);
void write_value(json::Node& out, ExtractKind value);
void write_value(json::Node& out, const Tool& value);
void write_value(json::Node& out, const SignIn& value);
void write_value(json::Node& out, const Runtime& value);
void write_value(json::Node& out, const Platform& value);

[[nodiscard]] std::expected<Platforms, DescriptorReadError> deserialize_platforms(json::Value value);
[[nodiscard]] std::expected<Runtime, DescriptorReadError> deserialize_runtime(json::Value value);
[[nodiscard]] std::expected<RuntimeSource, DescriptorReadError> deserialize_runtime_source(json::Value value);
[[nodiscard]] std::expected<ExtractKind, DescriptorReadError> deserialize_extract_kind(json::Value value);
// Null gives none.
[[nodiscard]] std::expected<std::optional<Tool>, DescriptorReadError> deserialize_tool(json::Value value);
// Null gives none.
[[nodiscard]] std::expected<std::optional<SignIn>, DescriptorReadError> deserialize_sign_in(json::Value value);

}  // namespace vantrel::core::descriptor
