// The version file of an installed client, versions/{id}/{id}.json under the client base
// folder: the merged version record written as one line of compact JSON, byte for byte the
// same for the same record, and read back into an equal record.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/minecraft/version_info.hpp"

namespace vantrel::game::minecraft_client {

// The whole file: the twelve model keys in their order (the five texts and "libraries"
// always, the rest when present), then the other keys in byte order. Never fails; bytes
// that are not UTF-8 inside texts are copied unchanged.
[[nodiscard]] std::string write_version_info_json(const core::minecraft::VersionInfo& version);

// The record of a whole file's bytes: one version object nested at most 127 levels, with
// only spaces, tabs, line feeds and carriage returns after it.
[[nodiscard]] std::expected<core::minecraft::VersionInfo, core::json::ReadError> parse_version_info(
    std::string_view bytes);

}  // namespace vantrel::game::minecraft_client
