#include "support/zip_writer.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace vantrel::test {
namespace {

zip_t* open_new(const std::filesystem::path& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed for " + path.string());
  return archive;
}

zip_int64_t add(zip_t* archive, const std::string& name, zip_source_t* source) {
  zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    throw std::runtime_error("zip_file_add failed for " + name + ": " + zip_strerror(archive));
  }
  return index;
}

void close_archive(zip_t* archive) {
  if (zip_close(archive) != 0) {
    std::string message = zip_strerror(archive);
    zip_discard(archive);
    throw std::runtime_error("zip_close failed: " + message);
  }
}

// State of one generated entry while libzip reads it.
struct Generator {
  const GeneratedEntry* entry = nullptr;
  std::uint64_t offset = 0;
};

zip_int64_t generate(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* g = static_cast<Generator*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN: g->offset = 0; return 0;
    case ZIP_SOURCE_READ: {
      const std::uint64_t n = std::min<std::uint64_t>(length, g->entry->size - g->offset);
      g->entry->fill(g->offset, std::span<char>(static_cast<char*>(data), n));
      g->offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = g->entry->size;
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return 2 * sizeof(int);
    case ZIP_SOURCE_FREE: delete g; return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default: return -1;
  }
}

std::uint32_t read_le(const std::string& bytes, std::size_t at, int width) {
  if (at + static_cast<std::size_t>(width) > bytes.size()) throw std::runtime_error("the archive is cut short");
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void write_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

ZipEntry ZipEntry::file(std::string name, std::string data, std::optional<std::uint32_t> mode) {
  return ZipEntry{std::move(name), std::move(data), mode, false};
}

ZipEntry ZipEntry::folder(std::string name) { return ZipEntry{std::move(name), {}, S_IFDIR | 0755, false}; }

ZipEntry ZipEntry::symlink(std::string name, std::string target) {
  return ZipEntry{std::move(name), std::move(target), S_IFLNK | 0777, true};
}

void write_zip(const std::filesystem::path& path, std::span<const ZipEntry> entries) {
  zip_t* archive = open_new(path);
  for (const ZipEntry& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    zip_int64_t index = add(archive, entry.name, source);
    const auto at = static_cast<zip_uint64_t>(index);
    if (entry.stored || entry.data.empty()) zip_set_file_compression(archive, at, ZIP_CM_STORE, 0);
    if (entry.unix_mode) zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16);
  }
  close_archive(archive);
}

void fill_deflatable(std::uint64_t seed, std::uint64_t offset, std::span<char> out) {
  static constexpr char symbols[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 \n";
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint64_t x = (seed * 0x9E3779B97F4A7C15ULL) ^ ((offset + i) * 0xBF58476D1CE4E5B9ULL);
    x ^= x >> 31;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 29;
    out[i] = symbols[x & 63];
  }
}

void write_generated_zip(const std::filesystem::path& path, std::span<const GeneratedEntry> entries) {
  zip_t* archive = open_new(path);
  for (const GeneratedEntry& entry : entries) {
    zip_source_t* source = zip_source_function(archive, generate, new Generator{&entry, 0});
    zip_int64_t index = add(archive, entry.name, source);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  close_archive(archive);
}

void corrupt_stored_data(const std::filesystem::path& archive, std::string_view data) {
  std::string bytes;
  {
    std::ifstream in(archive, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto at = bytes.find(data);
  if (at == std::string::npos) throw std::runtime_error("the data is not stored in the archive as is");
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
}

std::string with_declared_size(std::string archive, std::string_view entry, std::uint32_t size) {
  const std::size_t end = archive.rfind(std::string_view("PK\x05\x06", 4));
  if (end == std::string::npos) throw std::runtime_error("no end of central directory record");
  const std::uint32_t count = read_le(archive, end + 10, 2);
  std::size_t at = read_le(archive, end + 16, 4);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (read_le(archive, at, 4) != 0x02014b50) throw std::runtime_error("a damaged central directory");
    const std::uint32_t name_length = read_le(archive, at + 28, 2);
    const std::size_t next = at + 46 + name_length + read_le(archive, at + 30, 2) + read_le(archive, at + 32, 2);
    if (archive.compare(at + 46, name_length, entry) == 0 && name_length == entry.size()) {
      write_le32(archive, at + 24, size);
      write_le32(archive, read_le(archive, at + 42, 4) + 22, size);
      return archive;
    }
    at = next;
  }
  throw std::runtime_error("no entry named " + std::string(entry));
}

}  // namespace vantrel::test
