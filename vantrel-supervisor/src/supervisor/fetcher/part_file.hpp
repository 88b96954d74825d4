// The file a download is written into before it takes its final name: created or
// emptied for a fresh start, or reopened at an offset to resume.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace vantrel::supervisor {

// Failures carry the errno of the system call that failed, or `not_regular_file`
// (files/regular_file.hpp) for a named pipe or a device at the part file's name, which is
// refused rather than waited on.
class PartFile {
 public:
  // Created, or emptied when it exists, with permission bits 0666 before the umask. A
  // symbolic link in its place is removed first, never followed; `reopen_at` refuses one.
  [[nodiscard]] static std::expected<PartFile, int> create(const std::filesystem::path& path);
  // An existing file, neither created nor emptied, written from byte `offset` on.
  [[nodiscard]] static std::expected<PartFile, int> reopen_at(const std::filesystem::path& path, std::uint64_t offset);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  [[nodiscard]] std::expected<void, int> write_all(std::string_view bytes);
  // Flushes to the disk, repeating a flush interrupted by a signal; other failures are
  // ignored.
  void flush();
  void close();

 private:
  explicit PartFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace vantrel::supervisor
