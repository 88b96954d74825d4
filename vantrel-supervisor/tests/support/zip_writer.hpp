// Zip archives made in tests with libzip's writer, including names and modes that no
// careful archiver would write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantrel::test {

struct ZipEntry {
  std::string name;  // stored exactly as given; a folder entry ends with '/'
  std::string data;
  std::optional<std::uint32_t> unix_mode;  // with the file type bits, e.g. 0100755
  bool stored = false;                     // no compression, so the data sits in the file as is

  [[nodiscard]] static ZipEntry file(std::string name, std::string data, std::optional<std::uint32_t> mode = {});
  [[nodiscard]] static ZipEntry folder(std::string name);
  [[nodiscard]] static ZipEntry symlink(std::string name, std::string target);
};

void write_zip(const std::filesystem::path& path, std::span<const ZipEntry> entries);

// An entry whose data is made on demand, so archives far larger than memory can be made.
struct GeneratedEntry {
  std::string name;
  std::uint64_t size = 0;
  std::function<void(std::uint64_t offset, std::span<char> out)> fill;
};

// Bytes of 64 symbols from a fixed generator, `seed` choosing the stream: deflate keeps
// about three quarters of them, as of a mix of assets and code.
void fill_deflatable(std::uint64_t seed, std::uint64_t offset, std::span<char> out);

// Deflated at the fastest level.
void write_generated_zip(const std::filesystem::path& path, std::span<const GeneratedEntry> entries);

// Writes `size` as the uncompressed size of the named entry, in its local header and in
// the central directory, so the entry holds more (or less) than it declares. The entry's
// data and checksum stay as they were.
void declare_entry_size(const std::filesystem::path& archive, std::string_view name, std::uint32_t size);

// Flips one byte of the first occurrence of `data` in the file (an entry stored without
// compression), so its CRC-32 no longer matches.
void corrupt_stored_data(const std::filesystem::path& archive, std::string_view data);

}  // namespace vantrel::test
