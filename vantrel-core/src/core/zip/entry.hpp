// Reading one whole entry of a zip archive into memory within a limit. An entry's declared
// size is only what the archive says: the limit holds on the bytes actually inflated too,
// so a small archive cannot make the reader hold more than the limit.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

struct zip;

namespace vantrel::core {

struct ZipEntryError {
  enum class Kind : std::uint8_t {
    cannot_open,  // the entry cannot be opened (encrypted, an unknown method, a bad header)
    cannot_read,  // inflating it failed, or it failed its checksum at its end
    too_large,    // it declares or inflates to more than the limit
  };
  Kind kind = Kind::cannot_read;
  std::string text;  // the archive reader's own text, empty for too_large
};

// The decompressed bytes of the entry at `index`, at most `limit` of them. An entry that
// declares more is refused before anything is read or allocated; one that inflates to more
// than it declared is refused once `limit` + 1 bytes have come out.
[[nodiscard]] std::expected<std::string, ZipEntryError> read_zip_entry(::zip* archive, std::uint64_t index,
                                                                       std::uint64_t limit);

}  // namespace vantrel::core
