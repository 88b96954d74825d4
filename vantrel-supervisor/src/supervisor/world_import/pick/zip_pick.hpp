// A picked zip: told from a single file by its first bytes, listed by its entries' names
// (normalised, each once, links left out), and read again entry by entry only while it is
// the file that was listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/engine/import/importer.hpp"
#include "core/zip/handles.hpp"
#include "supervisor/world_import/file_copy.hpp"
#include "supervisor/world_import/file_identity.hpp"
#include "supervisor/world_import/pick/pick_source.hpp"

namespace vantrel::supervisor::world_import {

// An open archive, read only; closing it closes its file too.
using OpenZip = core::ZipArchive;

// Whether the first four bytes of a file are a zip's: a local file header, or the end
// record with which an empty zip begins.
[[nodiscard]] bool is_zip_signature(std::string_view first);

// Opens the picked file as a zip archive: a file that cannot be opened, is no regular file
// or is no longer the file `identity` names (when it names one; else it is set) gives the
// read message, one that is no readable archive the zip message.
[[nodiscard]] std::expected<OpenZip, core::engine::world_import::ImportRefusal> open_picked_zip(
    const std::string& path, std::optional<FileIdentity>& identity);

// Lists the zip at `source`.
[[nodiscard]] std::expected<ListedPick, core::engine::world_import::ImportRefusal> list_zip_pick(
    std::string_view source);

// The first `max_bytes` of the entry at `index` (no more than it declares), or none when it
// cannot be read.
[[nodiscard]] std::optional<std::string> read_zip_entry_start(zip_t* archive, std::uint64_t index,
                                                              std::uint64_t max_bytes);

// Copies the entry `from` of the zip pick `source`, open as `archive`, to `target_fd`, no
// larger than it declared (`declared`). A refusal when it cannot be read to its end (its
// checksum is checked there), is larger, or cannot be written.
[[nodiscard]] std::optional<core::engine::world_import::ImportRefusal> copy_zip_entry(
    zip_t* archive, const PickSource& source, const std::string& from, int target_fd, std::uint64_t declared,
    std::span<char> buffer, CopyProgress& progress);

// The note that a zip's links were left out: how many, and the first of them.
[[nodiscard]] std::string zip_links_left_out_note(std::size_t count, std::string_view first);

}  // namespace vantrel::supervisor::world_import
