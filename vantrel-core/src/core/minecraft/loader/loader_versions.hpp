// Reading the loaders' own metadata: the build lists of the Forge and NeoForge Maven
// repositories, the order of loader version texts, the address of an installer jar, the
// installer indexes of Fabric and Quilt, and whether Quilt publishes mappings for a
// Minecraft version. The repository and service addresses come from the caller, which
// keeps them in its settings.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/minecraft/loader/server_kind.hpp"

namespace vantrel::core::minecraft {

// The trimmed text of every "<version>…</version>" in the document, in order; an unclosed
// element is dropped. No other XML is understood.
[[nodiscard]] std::vector<std::string> maven_metadata_versions(std::string_view document);

// True when `a` is newer than `b`, comparing their runs of digits as numbers left to right
// (a missing number counts as 0, so 47.2 equals 47.2.0).
[[nodiscard]] bool compare_loader_versions(std::string_view a, std::string_view b);

// The Forge build for the Minecraft version: the requested one when listed (as the build
// itself, prefixed with the Minecraft version, or either followed by "-…"), else the newest.
[[nodiscard]] std::expected<std::string, std::string> forge_build_for(std::string_view document,
                                                                      std::string_view minecraft_version,
                                                                      const std::optional<std::string>& requested);

// The start of the NeoForge builds of a Minecraft version: "20.4." for 1.20.4, "21.0." for
// 1.21; a version without the leading "1" is read as minor and patch already ("24.1.").
[[nodiscard]] std::string neoforge_build_prefix(std::string_view minecraft_version);

// The NeoForge build for the Minecraft version (1.20.4 has the builds "20.4.…"): the
// requested one only when listed exactly, else the newest.
[[nodiscard]] std::expected<std::string, std::string> pick_neoforge_build(std::string_view document,
                                                                          std::string_view minecraft_version,
                                                                          const std::optional<std::string>& requested);

// The installer jar of a Forge or NeoForge build under its repository's address. The build
// is percent-encoded, so it always stays one path segment: a build text read from a request
// can never point the download at another file of the repository.
[[nodiscard]] std::expected<std::string, std::string> forge_installer_url(ServerKind kind, std::string_view build,
                                                                          std::string_view repository);

// The address of the first stable installer of a Fabric or Quilt installer index, or of
// its first entry when none is stable.
[[nodiscard]] std::expected<std::string, std::string> stable_installer_url(const json::Value& index);

// Quilt's intermediary mappings list for the Minecraft version, under its meta service.
[[nodiscard]] std::string quilt_intermediary_url(std::string_view minecraft_version, std::string_view meta_service);

// Nothing when the mappings answer is a non-empty list; otherwise the message that Quilt
// does not support the version yet (a failed fetch is passed in as null).
[[nodiscard]] std::optional<std::string> quilt_unsupported_error(std::string_view minecraft_version,
                                                                 const json::Value& answer);

}  // namespace vantrel::core::minecraft
