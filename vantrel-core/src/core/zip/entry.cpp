#include "core/zip/entry.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/bounded_append.hpp"
#include "core/zip/handles.hpp"

namespace vantrel::core {
namespace {

// Inflates the entry into `bytes`, keeping at most `keep` bytes; `counted` is how many came
// out in all, counted up to `most`.
std::expected<void, ZipEntryError> inflate_entry(::zip* archive, std::uint64_t index, std::string& bytes,
                                                 std::uint64_t keep, std::uint64_t most, std::uint64_t& counted) {
  ZipEntry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::unexpected(ZipEntryError{ZipEntryError::Kind::cannot_open, zip_strerror(archive)});
  std::array<char, 64 * 1024> buffer{};
  counted = 0;
  for (;;) {
    const auto ask = static_cast<zip_uint64_t>(std::min<std::uint64_t>(buffer.size(), most - counted));
    const zip_int64_t got = zip_fread(entry.get(), buffer.data(), ask);
    if (got < 0) {
      return std::unexpected(ZipEntryError{ZipEntryError::Kind::cannot_read, zip_file_strerror(entry.get())});
    }
    if (got == 0) return {};
    const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
    if (bytes.size() < keep)
      append_within(bytes, piece.substr(0, std::min<std::uint64_t>(piece.size(), keep - bytes.size())), keep);
    counted += static_cast<std::uint64_t>(got);
    if (counted == most) return {};
  }
}

}  // namespace

std::expected<std::string, ZipEntryError> read_zip_entry(::zip* archive, std::uint64_t index, std::uint64_t limit) {
  zip_stat_t status;
  zip_stat_init(&status);
  const bool declared = zip_stat_index(archive, index, 0, &status) == 0 && (status.valid & ZIP_STAT_SIZE) != 0;
  if (declared && status.size > limit) return std::unexpected(ZipEntryError{ZipEntryError::Kind::too_large, {}});

  const std::uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
  std::string bytes;
  // An honest entry takes one allocation. The bytes of one that inflates past what it
  // declares are counted, not kept: past the limit it is refused having held no more than
  // it declared; within it, it is read again into storage of the size it really has.
  const std::uint64_t keep = declared ? static_cast<std::uint64_t>(status.size) : most;
  if (declared) bytes.reserve(static_cast<std::size_t>(status.size));
  std::uint64_t counted = 0;
  if (auto read = inflate_entry(archive, index, bytes, keep, most, counted); !read)
    return std::unexpected(read.error());
  if (counted > limit) return std::unexpected(ZipEntryError{ZipEntryError::Kind::too_large, {}});
  if (counted == bytes.size()) return bytes;

  std::string again;
  again.reserve(static_cast<std::size_t>(counted));
  std::uint64_t recounted = 0;
  if (auto read = inflate_entry(archive, index, again, counted, most, recounted); !read) {
    return std::unexpected(read.error());
  }
  if (recounted != counted) {
    return std::unexpected(
        ZipEntryError{ZipEntryError::Kind::cannot_read, "The entry inflated differently when read again."});
  }
  return again;
}

}  // namespace vantrel::core
