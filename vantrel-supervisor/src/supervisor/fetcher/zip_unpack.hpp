// Unpacking a downloaded zip archive into a runtime folder, entry by entry: names that
// would land outside the folder are refused, leading folders can be dropped, every
// entry's CRC-32 is checked while it is copied, and entries the archive marks executable
// become runnable.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace vantrel::supervisor {

// Each entry's data passes through one buffer of this size; no entry is held whole.
inline constexpr std::size_t unpack_buffer_size = 256 * 1024;

// Unpacks `archive` into `destination` (created when missing), dropping the first
// `strip_components` components of every name. Files already there are overwritten when
// the archive holds the same path and left alone otherwise; the archive itself is not
// touched. `stop_check` is asked before each entry and after every full buffer of an
// entry's data. On failure (a stop included) the entries before the failing one stay
// written and the failing entry's file is removed.
//
// A large archive is unpacked by several threads (at most one per usable core), each
// with its own handle on the archive, taking entries in directory order; memory stays at
// one buffer per thread. `stop_check` is then asked by one thread at a time. A failure
// is still the one of the first failing entry in directory order, and every entry before
// it is written; entries after it that were already under way may be written as well.
//
// An archive that uses one name for both a file and a folder is refused before anything
// is written, and a name too long for the drive is refused as such.
//
// Nothing is ever written through a link: an existing link where a file goes is
// replaced by the file, and a link where a folder is needed refuses the entry. Entries
// the archive records as links are written as regular files holding the link's text.
[[nodiscard]] std::expected<void, std::string> unpack_zip_archive(const std::filesystem::path& archive,
                                                                  const std::filesystem::path& destination,
                                                                  std::uint32_t strip_components,
                                                                  const std::function<bool()>& stop_check);

}  // namespace vantrel::supervisor
