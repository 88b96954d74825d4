// Reading the jars the client install opens (natives jars, a Forge installer, a loader
// processor's manifest): an archive held open by whoever reads it, entries looked up by
// exact name and read whole, and the reader's own error texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct zip;

namespace vantrel::game::minecraft_client {

// An open archive, closed when the last holder lets go.
using ZipArchive = std::shared_ptr<struct zip>;

struct ZipOpenError {
  // The file could not be opened (the system error text) rather than read as an archive
  // (the archive reader's text).
  bool system = false;
  std::string message;
};

[[nodiscard]] std::expected<ZipArchive, ZipOpenError> open_zip_archive(const std::filesystem::path& path);

[[nodiscard]] std::uint64_t zip_entry_count(const ZipArchive& archive);

// The name of the entry at `index`, or the archive reader's error text.
[[nodiscard]] std::expected<std::string, std::string> zip_entry_name(const ZipArchive& archive, std::uint64_t index);

// The index of the entry named exactly `name`, or nothing.
[[nodiscard]] std::optional<std::uint64_t> find_zip_entry(const ZipArchive& archive, std::string_view name);

// The entry's bytes, decompressed and checked, or the archive reader's error text; an entry
// past the cap on files taken out of archives is refused unread.
[[nodiscard]] std::expected<std::string, std::string> read_zip_entry(const ZipArchive& archive, std::uint64_t index);

}  // namespace vantrel::game::minecraft_client
