// The version file of an installed client, versions/{id}/{id}.json under the client base
// folder: the merged version record written as one line of compact JSON, byte for byte the
// same for the same record, and read back into an equal record.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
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

// Stores the record as the version file of `id` under the base folder, making its folder
// first. For files that only help an install along: every failure is ignored.
void save_version_info(const std::filesystem::path& base, std::string_view id,
                       const core::minecraft::VersionInfo& version);

// The reuse test of a stored record: false when some library occurs more than once (by
// group and artifact) and no copy of it is on the classpath, which a merge never leaves.
[[nodiscard]] bool library_set_consistent(std::span<const core::minecraft::Library> libraries);

}  // namespace vantrel::game::minecraft_client
