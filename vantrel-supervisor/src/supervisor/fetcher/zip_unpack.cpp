#include "supervisor/fetcher/zip_unpack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/engine/safe_path.hpp"
#include "core/zip/handles.hpp"
#include "supervisor/fetcher/fetch_conventions.hpp"
#include "supervisor/fetcher/install_records.hpp"
#include "supervisor/files/write_all.hpp"
#include "supervisor/thread.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {
namespace {

constexpr std::string_view cannot_read_to_end = "the archive could not be read to the end.";

using Archive = core::ZipArchive;
using Entry = core::ZipEntry;

std::string outside_message(std::string_view raw_name) {
  return fmt::format(
      "the archive contains a file ({}) that would be written outside this server's folder, so Vantrel has not "
      "unpacked it.",
      raw_name);
}

std::string file_and_folder_message(std::string_view path) {
  return fmt::format("the archive uses one name ({}) for both a file and a folder, so Vantrel has not unpacked it.",
                     path);
}

std::string name_too_long_message(std::string_view raw_name) {
  return fmt::format(
      "the archive contains a name ({}) longer than this drive allows for a file or folder, so Vantrel has not "
      "unpacked it.",
      raw_name);
}

// A write that failed for a reason other than the drive: a name too long for it, or a
// file where a folder is needed (and the other way round) already in the destination.
std::string write_failure(int error, const std::filesystem::path& path, std::string_view raw_name) {
  if (error == ENAMETOOLONG) return name_too_long_message(raw_name);
  if (error == ENOTDIR || error == EISDIR) {
    return fmt::format(
        "Vantrel could not write to {}: a file stands where the archive has a folder, or a folder where it has a "
        "file.",
        path.string());
  }
  return write_failure_message(path);
}

std::string damaged_message(std::string_view name) {
  return fmt::format(
      "the archive is damaged: {} did not match its checksum, so Vantrel has not used it. Trying again usually fixes "
      "this.",
      name);
}

// The non-empty components of a name split at '/'.
std::vector<std::string_view> components_of(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!part.empty()) parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Where an entry goes, as components below the destination; none when stripping used
// it up. A name with "." or ".." cannot be stripped, since its leading components do
// not say which folders it sits in.
std::expected<std::optional<std::vector<std::string_view>>, std::string> place_entry(std::string_view raw_name,
                                                                                     std::uint32_t strip) {
  if (!core::engine::is_enclosed_entry_name(raw_name)) return std::unexpected(outside_message(raw_name));
  std::vector<std::string_view> parts = components_of(raw_name);
  if (strip > 0) {
    for (auto part : parts) {
      if (part == "." || part == "..") return std::unexpected(outside_message(raw_name));
    }
    if (parts.size() <= strip) return std::nullopt;
    parts.erase(parts.begin(), parts.begin() + strip);
    return parts;
  }
  // The name never climbs above its top, so resolving ".." against the name alone is
  // exact: "a/../b" lands at "b".
  std::vector<std::string_view> resolved;
  for (auto part : parts) {
    if (part == ".") continue;
    if (part == "..") {
      resolved.pop_back();
      continue;
    }
    resolved.push_back(part);
  }
  return resolved;
}

std::string join(std::span<const std::string_view> parts) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

// Folders below the destination, opened one component at a time without following a
// link, so that no entry can be led out of the destination by a link already on disk.
// The last folder opened is kept, since neighbouring entries mostly share their folder.
class FolderWalker {
 public:
  FolderWalker(int destination_fd, const std::filesystem::path& destination)
      : destination_fd_(destination_fd), destination_(destination) {}

  // The folder made of `parts` (created as needed); its descriptor stays owned here.
  std::expected<int, std::string> open(std::span<const std::string_view> parts, std::string_view raw_name) {
    std::string key = join(parts);
    if (parts.empty()) return destination_fd_;
    if (cached_ && key == cached_key_) return cached_.get();
    cached_.reset();
    unique_fd current;
    int at = destination_fd_;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::string name(parts[i]);
      int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
          return std::unexpected(write_failure(errno, destination_ / key, raw_name));
        }
        fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        const int failure = errno;
        struct stat status {};
        if (::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
          return std::unexpected(outside_message(raw_name));
        }
        return std::unexpected(write_failure(failure, destination_ / key, raw_name));
      }
      current.reset(fd);
      at = fd;
    }
    cached_ = std::move(current);
    cached_key_ = std::move(key);
    return cached_.get();
  }

 private:
  int destination_fd_;
  const std::filesystem::path& destination_;
  unique_fd cached_;
  std::string cached_key_;
};

// Creates or truncates the file `name` in the folder; a link in its place is replaced
// by the file rather than followed.
int open_target(int folder_fd, const std::string& name) {
  constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(folder_fd, name.c_str(), flags, 0666);
  if (fd < 0 && errno == ELOOP && ::unlinkat(folder_fd, name.c_str(), 0) == 0) {
    fd = ::openat(folder_fd, name.c_str(), flags, 0666);
  }
  return fd;
}

// Drops a partly written entry; its removal may fail unnoticed.
std::string remove_and_fail(int folder_fd, const std::string& name, std::string failure) {
  ::unlinkat(folder_fd, name.c_str(), 0);
  return failure;
}

// Asks the stop once per buffer's worth of an entry's data, so a stop never waits for a
// whole entry of gigabytes; an entry smaller than the buffer is covered by the question
// asked before each entry.
class StopWithinEntry {
 public:
  explicit StopWithinEntry(const std::function<bool()>& stop_check) : stop_check_(stop_check) {}

  void next_entry() { since_asked_ = 0; }
  // Counts `read` bytes; true when the stop was asked for.
  [[nodiscard]] bool after(zip_int64_t read) {
    since_asked_ += static_cast<std::size_t>(read);
    if (since_asked_ < unpack_buffer_size) return false;
    since_asked_ = 0;
    return stop_check_ && stop_check_();
  }

 private:
  const std::function<bool()>& stop_check_;
  std::size_t since_asked_ = 0;
};

bool marked_executable(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111) != 0;
}

// Unpacks entries one at a time; one per thread, each with its own archive handle,
// folder walker and buffer.
class EntryUnpacker {
 public:
  EntryUnpacker(zip_t* archive, int destination_fd, const std::filesystem::path& destination,
                std::uint32_t strip_components, const std::function<bool()>& stop_check)
      : archive_(archive),
        folders_(destination_fd, destination),
        destination_(destination),
        strip_(strip_components),
        stop_check_(stop_check),
        stop_within_(stop_check) {}

  std::expected<void, std::string> unpack(zip_uint64_t index) {
    const std::string stopped = "the download was stopped.";
    if (stop_check_ && stop_check_()) return std::unexpected(stopped);
    stop_within_.next_entry();
    Entry entry(zip_fopen_index(archive_, index, 0));
    const char* name_text = zip_get_name(archive_, index, 0);
    if (!entry || name_text == nullptr) return std::unexpected(std::string(cannot_read_to_end));
    const std::string_view raw_name(name_text);

    auto placed = place_entry(raw_name, strip_);
    if (!placed) return std::unexpected(std::move(placed.error()));
    const bool folder_entry = raw_name.ends_with('/') || raw_name.ends_with('\\');
    if (buffer_.empty()) buffer_.resize(unpack_buffer_size);

    if (!*placed) {
      if (folder_entry) return {};
      // Stripped away, but its data is still read so that its checksum is checked.
      for (;;) {
        zip_int64_t n = zip_fread(entry.get(), buffer_.data(), buffer_.size());
        if (n < 0) return std::unexpected(damaged_message(raw_name));
        if (n == 0) return {};
        if (stop_within_.after(n)) return std::unexpected(stopped);
      }
    }
    const std::vector<std::string_view>& parts = **placed;
    const std::filesystem::path target = destination_ / join(parts);

    if (folder_entry) {
      auto made = folders_.open(parts, raw_name);
      if (!made) return std::unexpected(std::move(made.error()));
      return {};
    }
    if (parts.empty()) return std::unexpected(write_failure_message(target));
    auto folder_fd = folders_.open(std::span(parts).first(parts.size() - 1), raw_name);
    if (!folder_fd) return std::unexpected(std::move(folder_fd.error()));
    const std::string leaf(parts.back());
    unique_fd file(open_target(*folder_fd, leaf));
    if (!file) {
      if (errno == ELOOP) return std::unexpected(outside_message(raw_name));
      return std::unexpected(write_failure(errno, target, raw_name));
    }
    for (;;) {
      zip_int64_t n = zip_fread(entry.get(), buffer_.data(), buffer_.size());
      if (n < 0) return std::unexpected(remove_and_fail(*folder_fd, leaf, damaged_message(raw_name)));
      if (n == 0) break;
      if (!write_all(file.get(), std::string_view(buffer_.data(), static_cast<std::size_t>(n)))) {
        return std::unexpected(remove_and_fail(*folder_fd, leaf, write_failure_message(target)));
      }
      if (stop_within_.after(n)) {
        return std::unexpected(remove_and_fail(*folder_fd, leaf, stopped));
      }
    }
    if (marked_executable(archive_, index)) {
      struct stat status {};
      if (::fstat(file.get(), &status) == 0) ::fchmod(file.get(), runnable_mode(status.st_mode & 07777));
    }
    if (::close(file.release()) != 0) {
      return std::unexpected(remove_and_fail(*folder_fd, leaf, write_failure_message(target)));
    }
    return {};
  }

 private:
  zip_t* archive_;
  FolderWalker folders_;
  const std::filesystem::path& destination_;
  std::uint32_t strip_;
  const std::function<bool()>& stop_check_;
  StopWithinEntry stop_within_;
  std::vector<char> buffer_;
};

// Below this much data an archive is unpacked on the calling thread alone.
constexpr std::uint64_t kParallelFrom = 16 * 1024 * 1024;
// Each further thread should have at least this much to unpack.
constexpr std::uint64_t kBytesPerThread = 4 * 1024 * 1024;

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

// What one pass over the archive's directory tells before anything is written.
struct ArchiveScan {
  // A path that one entry gives a file and another a folder, when one comes before any
  // entry the unpack refuses: such an archive cannot be unpacked whole in any order.
  std::optional<std::string> file_and_folder;
  // Entries unpack independently only when no two of them write the same file and none
  // is refused.
  bool independent = true;
  std::uint64_t total = 0;  // bytes of data, as the directory gives them
};

ArchiveScan scan_archive(zip_t* archive, zip_int64_t count, std::uint32_t strip) {
  ArchiveScan scan;
  std::unordered_set<std::string> files;
  std::unordered_set<std::string> folders;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 || stat.name == nullptr) {
      scan.independent = false;
      return scan;
    }
    if (stat.valid & ZIP_STAT_SIZE) scan.total += stat.size;
    const std::string_view raw_name(stat.name);
    auto placed = place_entry(raw_name, strip);
    if (!placed) {
      scan.independent = false;  // refused when the unpack reaches it, after the entries before it
      return scan;
    }
    if (!*placed || (*placed)->empty()) continue;
    const auto& parts = **placed;
    const bool folder_entry = raw_name.ends_with('/') || raw_name.ends_with('\\');
    std::string path;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (k > 0) path.push_back('/');
      path.append(parts[k]);
      const bool leaf_file = k + 1 == parts.size() && !folder_entry;
      if (leaf_file ? folders.contains(path) : files.contains(path)) {
        scan.file_and_folder = path;
        scan.independent = false;
        return scan;
      }
      if (leaf_file) {
        if (!files.insert(path).second) scan.independent = false;
      } else {
        folders.insert(path);
      }
    }
  }
  return scan;
}

// How many threads may share the unpack. An archive whose entries do not unpack
// independently goes entry by entry in its own order, so that its outcome is the one
// order gives.
std::size_t unpack_threads(const ArchiveScan& scan, zip_int64_t count) {
  const std::size_t cores = usable_cores();
  if (cores < 2 || count < 2 || !scan.independent || scan.total < kParallelFrom) return 1;
  const auto by_size = static_cast<std::size_t>(std::min<std::uint64_t>(scan.total / kBytesPerThread, cores));
  return std::clamp<std::size_t>(std::min<std::size_t>(by_size, static_cast<std::size_t>(count)), 1, cores);
}

}  // namespace

std::expected<void, std::string> unpack_zip_archive(const std::filesystem::path& archive_path,
                                                    const std::filesystem::path& destination,
                                                    std::uint32_t strip_components,
                                                    const std::function<bool()>& stop_check) {
  unique_fd archive_fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive_fd) return std::unexpected(fmt::format("Vantrel could not read {}.", archive_path.string()));
  int error = 0;
  Archive archive(zip_fdopen(archive_fd.get(), ZIP_RDONLY, &error));
  if (!archive) return std::unexpected("the download is not an archive Vantrel can open.");
  (void)archive_fd.release();  // the archive owns the descriptor now

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  const ArchiveScan scan = scan_archive(archive.get(), count, strip_components);
  // Refused before anything is written: whichever of the two came second would fail.
  if (scan.file_and_folder) return std::unexpected(file_and_folder_message(*scan.file_and_folder));

  if (auto made = create_folder(destination); !made) return std::unexpected(made.error());
  unique_fd destination_fd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!destination_fd) return std::unexpected(write_failure_message(destination));

  const std::size_t threads = unpack_threads(scan, count);
  if (threads <= 1) {
    EntryUnpacker unpacker(archive.get(), destination_fd.get(), destination, strip_components, stop_check);
    for (zip_int64_t i = 0; i < count; ++i) {
      if (auto done = unpacker.unpack(static_cast<zip_uint64_t>(i)); !done) return done;
    }
    return {};
  }

  // Several threads take the entries in directory order, each the next one not yet
  // taken. After a failure none takes another, so every entry before the first failing
  // one is written, and that failure is the one reported, as when one thread goes
  // through them all; entries after it that were already under way may be written too.
  std::atomic<zip_int64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_lock;  // guards first_failure
  std::optional<std::pair<zip_int64_t, std::string>> first_failure;
  std::mutex stop_lock;  // the stop check is asked by one thread at a time
  const std::function<bool()> shared_stop_check = [&]() {
    if (!stop_check) return false;
    std::lock_guard guard(stop_lock);
    return stop_check();
  };
  auto work = [&](zip_t* handle) {
    EntryUnpacker unpacker(handle, destination_fd.get(), destination, strip_components, shared_stop_check);
    while (!failed.load()) {
      const zip_int64_t i = next.fetch_add(1);
      if (i >= count) return;
      if (auto done = unpacker.unpack(static_cast<zip_uint64_t>(i)); !done) {
        std::lock_guard guard(failure_lock);
        if (!first_failure || i < first_failure->first) first_failure.emplace(i, std::move(done.error()));
        failed.store(true);
        return;
      }
    }
  };
  std::vector<Archive> handles;
  for (std::size_t t = 1; t < threads; ++t) {
    int open_error = 0;
    Archive handle(zip_open(archive_path.c_str(), ZIP_RDONLY, &open_error));
    if (!handle) break;  // fewer threads then
    handles.push_back(std::move(handle));
  }
  std::vector<ThreadHandle<void>> helpers;
  for (auto& handle : handles) {
    auto helper = spawn_thread(ThreadOptions{"unpack"}, [&work, raw = handle.get()] { work(raw); });
    if (helper) helpers.push_back(std::move(*helper));
  }
  work(archive.get());
  for (auto& helper : helpers) (void)helper.join();
  if (first_failure) return std::unexpected(std::move(first_failure->second));
  return {};
}

}  // namespace vantrel::supervisor
