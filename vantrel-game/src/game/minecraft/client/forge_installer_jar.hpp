// Forge's installer jar as the client install uses it: fetched into the base folder's
// .vantrel-forge (checked against the digest Forge publishes beside it), opened, and read
// entry by entry for its install profile, its version JSON and the data files its
// processors need.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "game/minecraft/client/client_zip.hpp"

namespace vantrel::game::minecraft_client {

struct ForgeInstaller {
  std::filesystem::path path;  // base/.vantrel-forge/forge-{version}-installer-{pid}.jar
  ZipArchive archive;
};

// Downloads and opens the installer of a full Forge version. The digest published at the
// installer's address + ".sha1" is required to match; only when Forge answers that none is
// published (404) is the jar taken unverified, over https with every redirect on Forge's
// hosts. Fails for a version that is not one plain name, with the fetcher's texts, "The
// checksum published for Forge's installer {} cannot be read.", or "Forge's installer {} is
// not a valid archive: {}" (the file is then deleted).
[[nodiscard]] std::expected<ForgeInstaller, std::string> download_forge_installer(const std::filesystem::path& base,
                                                                                  std::string_view forge_version);

// The entry's bytes; leading '/' of the name are ignored. "Forge's installer {} is missing {}"
// when there is no such entry, else the reader's text.
[[nodiscard]] std::expected<std::string, std::string> read_installer_entry(const ZipArchive& archive,
                                                                           std::string_view name,
                                                                           std::string_view forge_version);

// The entry as one JSON value, or "Forge's installer {}: {}: {}" with the parser's message.
[[nodiscard]] std::expected<core::json::Value, std::string> read_installer_json(const ZipArchive& archive,
                                                                                std::string_view name,
                                                                                std::string_view forge_version);

// Copies the entry to the library path of `coordinate` under base/libraries, replacing
// what is there.
[[nodiscard]] std::expected<void, std::string> write_installer_library(const std::filesystem::path& base,
                                                                       const ZipArchive& archive,
                                                                       std::string_view coordinate,
                                                                       std::string_view entry,
                                                                       std::string_view forge_version);

}  // namespace vantrel::game::minecraft_client
