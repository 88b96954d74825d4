#include "core/zip_entry.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/bounded_append.hpp"

namespace vantrel::core {
namespace {

struct ZipEntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

}  // namespace

std::expected<std::string, ZipEntryError> read_zip_entry(::zip* archive, std::uint64_t index, std::uint64_t limit) {
  zip_stat_t status;
  zip_stat_init(&status);
  const bool declared = zip_stat_index(archive, index, 0, &status) == 0 && (status.valid & ZIP_STAT_SIZE) != 0;
  if (declared && status.size > limit) return std::unexpected(ZipEntryError{ZipEntryError::Kind::too_large, {}});

  std::unique_ptr<zip_file_t, ZipEntryCloser> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::unexpected(ZipEntryError{ZipEntryError::Kind::cannot_open, zip_strerror(archive)});
  std::string bytes;
  // An honest entry takes one allocation; one that understates its size costs only
  // reallocations, up to the limit and one byte.
  if (declared) bytes.reserve(static_cast<std::size_t>(status.size));
  const std::uint64_t most = limit == UINT64_MAX ? limit : limit + 1;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const auto ask = static_cast<zip_uint64_t>(std::min<std::uint64_t>(buffer.size(), most - bytes.size()));
    const zip_int64_t got = zip_fread(entry.get(), buffer.data(), ask);
    if (got < 0) {
      return std::unexpected(ZipEntryError{ZipEntryError::Kind::cannot_read, zip_file_strerror(entry.get())});
    }
    if (got == 0) return bytes;
    append_within(bytes, std::string_view(buffer.data(), static_cast<std::size_t>(got)), most);
    if (bytes.size() > limit) return std::unexpected(ZipEntryError{ZipEntryError::Kind::too_large, {}});
  }
}

}  // namespace vantrel::core
