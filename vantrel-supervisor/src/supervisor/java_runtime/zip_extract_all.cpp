#include "supervisor/java_runtime/zip_extract_all.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/unicode.hpp"
#include "core/zip/handles.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBufferSize = 256 * 1024;
constexpr std::string_view kInvalidPath = "invalid Zip archive: Invalid file path";

std::string zip_error_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

std::string io_failure(const fs::path& path, int error) {
  return fmt::format("{}: {}", path.string(), os_error_text(error));
}

// The entry's name as a path below the folder, judged by its text alone: none when it is
// absolute or its ".." parts climb above its own top.
std::optional<fs::path> enclosed_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/') || name.starts_with('\\')) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  fs::path relative;
  for (std::string_view part : parts) relative /= fs::path(std::string(part));
  return relative;
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// The place `relative` names once every link already in the folder is followed; none when
// that is outside the folder.
std::optional<fs::path> resolve_inside(const fs::path& root, const fs::path& relative) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(root / relative, error);
  if (error || !is_within(resolved, root)) return std::nullopt;
  return resolved;
}

struct FileMode {
  fs::path path;
  mode_t mode = 0;
};

// Copies the entry's data into a new regular file at `path`, never through a link.
std::expected<void, std::string> write_entry(zip_file_t* entry, const fs::path& path) {
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && S_ISLNK(existing.st_mode) && ::unlink(path.c_str()) != 0) {
    return std::unexpected(io_failure(path, errno));
  }
  unique_fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(io_failure(path, errno));
  std::vector<char> buffer(kBufferSize);
  for (;;) {
    zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(std::string(zip_file_strerror(entry)));
    if (n == 0) return {};
    const char* at = buffer.data();
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t written = ::write(file.get(), at, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_failure(path, errno));
      }
      at += written;
      left -= static_cast<std::size_t>(written);
    }
  }
}

std::expected<std::string, std::string> read_link_text(zip_file_t* entry) {
  std::string text;
  std::vector<char> buffer(4096);
  for (;;) {
    zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(std::string(zip_file_strerror(entry)));
    if (n == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > 65536) return std::unexpected(std::string("invalid Zip archive: a link target is too long"));
  }
}

std::expected<void, std::string> make_folder(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) return std::unexpected(io_failure(path, error.value()));
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(io_failure(path, errno));
  if ((info.st_mode & S_IRWXU) != S_IRWXU && ::chmod(path.c_str(), (info.st_mode & 07777) | S_IRWXU) != 0) {
    return std::unexpected(io_failure(path, errno));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> zip_extract_all(const fs::path& archive_path, const fs::path& target) {
  if (auto made = make_folder(target); !made) return made;
  std::error_code error;
  const fs::path root = fs::canonical(target, error);
  if (error) return std::unexpected(io_failure(target, error.value()));

  int open_error = 0;
  core::ZipArchive archive(zip_open(archive_path.c_str(), ZIP_RDONLY, &open_error));
  if (!archive) return std::unexpected(zip_error_text(open_error));

  std::vector<FileMode> modes;
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < count; ++index) {
    const auto at = static_cast<zip_uint64_t>(index);
    const char* raw_name = zip_get_name(archive.get(), at, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) return std::unexpected(std::string(zip_strerror(archive.get())));
    const std::string_view name = raw_name;

    std::optional<mode_t> mode;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), at, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX &&
        (attributes >> 16) != 0) {
      mode = static_cast<mode_t>(attributes >> 16);
    }

    std::optional<fs::path> relative = enclosed_name(name);
    if (!relative) return std::unexpected(std::string(kInvalidPath));
    const bool is_folder = name.ends_with('/') || (mode && S_ISDIR(*mode));

    if (is_folder) {
      std::optional<fs::path> place = resolve_inside(root, *relative);
      if (!place) return std::unexpected(std::string(kInvalidPath));
      if (auto made = make_folder(*place); !made) return made;
      continue;
    }
    if (relative->empty()) return std::unexpected(std::string(kInvalidPath));

    // The parent, links followed, must be inside the folder; the entry's own name is then
    // placed there without following anything.
    std::optional<fs::path> parent = resolve_inside(root, relative->parent_path());
    if (!parent) return std::unexpected(std::string(kInvalidPath));
    if (auto made = make_folder(*parent); !made) return made;
    const fs::path place = *parent / relative->filename();

    core::ZipEntry entry(zip_fopen_index(archive.get(), at, 0));
    if (!entry) return std::unexpected(std::string(zip_strerror(archive.get())));

    if (mode && S_ISLNK(*mode)) {
      auto link_text = read_link_text(entry.get());
      if (!link_text) return std::unexpected(link_text.error());
      if (!core::unicode::is_valid_utf8(*link_text)) {
        return std::unexpected(std::string("invalid Zip archive: a link target is not UTF-8"));
      }
      struct stat existing {};
      if (::lstat(place.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode) && ::unlink(place.c_str()) != 0) {
        return std::unexpected(io_failure(place, errno));
      }
      if (::symlink(link_text->c_str(), place.c_str()) != 0) return std::unexpected(io_failure(place, errno));
      continue;
    }

    if (auto written = write_entry(entry.get(), place); !written) return written;
    if (mode) modes.push_back(FileMode{place, static_cast<mode_t>(*mode & 07777)});
  }

  for (const FileMode& file : modes) {
    struct stat info {};
    // A later entry may have put a link in the file's place; its target is not ours to change.
    if (::lstat(file.path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::chmod(file.path.c_str(), file.mode) != 0) return std::unexpected(io_failure(file.path, errno));
  }
  return {};
}

}  // namespace vantrel::supervisor
