#include "supervisor/world_import/pick/zip_pick.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/unicode.hpp"
#include "supervisor/unique_fd.hpp"
#include "supervisor/world_import/pick/listing.hpp"
#include "supervisor/world_import/refusals.hpp"

namespace vantrel::supervisor::world_import {

namespace fs = std::filesystem;
namespace wi = core::engine::world_import;

namespace {

using OpenZipEntry = core::ZipEntry;

// Whether the archiver recorded the entry as a symbolic link (a Unix file type).
bool is_zip_link(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IFMT) == S_IFLNK;
}

// A zip entry's name as a pick path, or none when it would leave the world: a NUL, a
// leading "/", a leading "." part, a ".." part, or a part that is not UTF-8. Empty parts
// and later "." parts are dropped.
std::optional<std::string> normalise_zip_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.starts_with('/')) return std::nullopt;
  std::string normalised;
  bool first = true;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    start = slash + 1;
    if (first && part == ".") return std::nullopt;
    first = false;
    if (part == "..") return std::nullopt;
    if (!core::unicode::is_valid_utf8(part)) return std::nullopt;
    if (part.empty() || part == ".") continue;
    if (!normalised.empty()) normalised += '/';
    normalised += part;
  }
  return normalised;
}

// Whether an entry's whole path is also the folder of another entry: no copy of the world
// could hold both, whichever came first.
bool uses_a_name_for_a_file_and_a_folder(const std::vector<wi::PickEntry>& entries) {
  std::unordered_set<std::string_view> folders;
  for (const wi::PickEntry& entry : entries) {
    const std::string_view path = entry.path;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      folders.insert(path.substr(0, slash));
    }
  }
  return std::any_of(entries.begin(), entries.end(),
                     [&](const wi::PickEntry& entry) { return folders.contains(entry.path); });
}

}  // namespace

bool is_zip_signature(std::string_view first) {
  return first == std::string_view("PK\x03\x04", 4) || first == std::string_view("PK\x05\x06", 4);
}

std::expected<OpenZip, wi::ImportRefusal> open_picked_zip(const std::string& path,
                                                          std::optional<FileIdentity>& identity) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0) return std::unexpected(read_failure(errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(pick_unreadable());
  const FileIdentity opened{status.st_dev, status.st_ino};
  if (identity && *identity != opened) return std::unexpected(pick_unreadable());
  identity = opened;
  int error = 0;
  zip_t* archive = zip_fdopen(fd.get(), ZIP_RDONLY, &error);
  if (archive == nullptr) return std::unexpected(zip_unopenable_error());
  (void)fd.release();  // the archive owns it now
  return OpenZip(archive);
}

std::expected<ListedPick, wi::ImportRefusal> list_zip_pick(std::string_view source) {
  std::optional<FileIdentity> identity;
  auto archive = open_picked_zip(std::string(source), identity);
  if (!archive) return std::unexpected(std::move(archive.error()));
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  if (count < 0) return std::unexpected(pick_unreadable());
  if (static_cast<std::uint64_t>(count) > kMostPickedFiles) return std::unexpected(too_many_files_error());

  ListedPick listed;
  listed.source.kind = PickSource::Kind::zip;
  listed.source.zip_identity = identity;
  listed.source.path = std::string(source);
  LeftOut zip_links;
  for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
    zip_stat_t status;
    zip_stat_init(&status);
    if (zip_stat_index(archive->get(), index, 0, &status) != 0 || (status.valid & ZIP_STAT_NAME) == 0) {
      return std::unexpected(pick_unreadable());
    }
    const std::string_view name = status.name;
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    auto path = normalise_zip_name(name);
    if (!path) return std::unexpected(unsafe_zip_name_error());
    if (is_zip_link(archive->get(), index)) {
      // What a link leads to is not in the zip: staged, it would be a file holding a path.
      zip_links.add(*path, {}, *path);
      continue;
    }
    if (!listed.source.zip_names.try_emplace(*path, index).second) continue;  // the first one wins
    const std::uint64_t size = (status.valid & ZIP_STAT_SIZE) != 0 ? status.size : 0;
    listed.pick.entries.push_back(wi::PickEntry{std::move(*path), size});
  }
  if (uses_a_name_for_a_file_and_a_folder(listed.pick.entries)) return std::unexpected(file_and_folder_zip_error());
  if (zip_links.count() > 0)
    listed.source.left_out.push_back(zip_links_left_out_note(zip_links.count(), zip_links.first));
  const std::string stem = fs::path(std::string(last_component(source))).stem().string();
  if (core::unicode::is_valid_utf8(stem)) listed.pick.name = stem;
  return listed;
}

std::optional<std::string> read_zip_entry_start(zip_t* archive, std::uint64_t index, std::uint64_t max_bytes) {
  OpenZipEntry entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::nullopt;
  zip_stat_t status;
  zip_stat_init(&status);
  std::uint64_t want = max_bytes;
  if (zip_stat_index(archive, index, 0, &status) == 0 && (status.valid & ZIP_STAT_SIZE) != 0) {
    want = std::min<std::uint64_t>(want, status.size);
  }
  // Reading stops at the declared size: the entry's checksum is checked when it is copied.
  std::string bytes;
  std::string chunk(65536, '\0');
  while (bytes.size() < want) {
    const auto ask = static_cast<zip_uint64_t>(std::min<std::uint64_t>(chunk.size(), want - bytes.size()));
    const zip_int64_t got = zip_fread(entry.get(), chunk.data(), ask);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

std::optional<wi::ImportRefusal> copy_zip_entry(zip_t* archive, const PickSource& source, const std::string& from,
                                                int target_fd, std::uint64_t declared, std::span<char> buffer,
                                                CopyProgress& progress) {
  OpenZipEntry entry;
  if (auto found = source.zip_names.find(from); found != source.zip_names.end()) {
    entry.reset(zip_fopen_index(archive, found->second, 0));
  }
  if (!entry) return pick_unreadable();
  auto copied = copy_picked_file(
      [&](std::span<char> into) -> ssize_t {
        const zip_int64_t got = zip_fread(entry.get(), into.data(), into.size());
        return got < 0 ? -1 : static_cast<ssize_t>(got);
      },
      target_fd, declared, buffer, progress);
  if (copied) return std::nullopt;
  switch (copied.error()) {
    case CopyFailure::read: return zip_entry_damaged_error();
    case CopyFailure::too_large: return file_grew_error();
    // The zip is sound; this computer had no room for what came out of it.
    case CopyFailure::write: return copy_unsaved();
    // Told as a stop by the staging that asked for it.
    case CopyFailure::stopped: return copy_unsaved();
  }
  return copy_unsaved();
}

std::string zip_links_left_out_note(std::size_t count, std::string_view first) {
  return fmt::format(
      "Vantrel left out {} in the zip ({}\"{}\"): a zip holds where a link leads, not what it leads "
      "to. Pick the world's folder instead to bring that along.",
      count == 1 ? std::string("1 link") : fmt::format("{} links", count), count == 1 ? "" : "the first is ", first);
}

}  // namespace vantrel::supervisor::world_import
