#include "supervisor/world_import/stage_journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "supervisor/unique_fd.hpp"
#include "supervisor/world_import/pick/listing.hpp"

namespace vantrel::supervisor::world_import {

namespace {

constexpr std::string_view kHeader = "vantrel-import-journal 1\n";
// A staging makes at most a file and a folder for each file of the largest pick, and a few
// things of its own beside them; a path of one is at most a few thousand bytes.
constexpr std::size_t kMostEntries = 2 * kMostPickedFiles + 64;
constexpr std::size_t kLongestLine = 8192;

// A relative path of plain names: nothing a journal may name leaves the staging folder.
bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

template <typename Number>
bool take_number(std::string_view& text, Number& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end == text.data() || end == text.data() + text.size() || *end != ' ') return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  return true;
}

std::optional<JournalEntry> read_line(std::string_view line, dev_t device) {
  if (line.size() < 2 || (line[0] != 'd' && line[0] != 'f') || line[1] != ' ') return std::nullopt;
  JournalEntry entry;
  entry.folder = line[0] == 'd';
  line.remove_prefix(2);
  std::uint64_t inode = 0;
  if (!take_number(line, inode) || !take_number(line, entry.identity.born_sec) ||
      !take_number(line, entry.identity.born_nsec)) {
    return std::nullopt;
  }
  if (!is_plain_relative_path(line)) return std::nullopt;
  entry.identity.file = FileIdentity{device, static_cast<ino_t>(inode)};
  entry.path = std::string(line);
  return entry;
}

}  // namespace

std::expected<FoundThing, int> thing_at(int folder_fd, const char* name) {
  struct statx status {};
  const int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(folder_fd, name, flags, STATX_TYPE | STATX_INO | STATX_BTIME | STATX_MNT_ID, &status) != 0) {
    return std::unexpected(errno);
  }
  FoundThing found;
  found.identity.file = FileIdentity{::makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino};
  if ((status.stx_mask & STATX_BTIME) != 0) {
    found.identity.born_sec = status.stx_btime.tv_sec;
    found.identity.born_nsec = status.stx_btime.tv_nsec;
  }
  found.folder = S_ISDIR(status.stx_mode);
  if ((status.stx_mask & STATX_MNT_ID) != 0) found.mount = status.stx_mnt_id;
  return found;
}

std::string_view journal_header() { return kHeader; }

std::string journal_line(const JournalEntry& entry) {
  return fmt::format("{} {} {} {} {}\n", entry.folder ? 'd' : 'f',
                     static_cast<std::uint64_t>(entry.identity.file.inode), entry.identity.born_sec,
                     entry.identity.born_nsec, entry.path);
}

std::expected<std::vector<JournalEntry>, int> read_stage_journal(int fd, dev_t device) {
  std::vector<JournalEntry> entries;
  std::string pending;
  bool header = false;
  char chunk[65536];
  for (off_t at = 0;;) {
    const ssize_t got = ::pread(fd, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) break;
    at += got;
    pending.append(chunk, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string_view line(pending.data() + start, end - start);
      if (!header) {
        if (std::string_view(pending.data() + start, end + 1 - start) != kHeader) return std::unexpected(EINVAL);
        header = true;
        continue;
      }
      // A line that does not read (one cut short where the next was added after it) proves
      // nothing: what it named stays.
      if (entries.size() >= kMostEntries) return std::unexpected(EINVAL);
      if (auto entry = read_line(line, device)) entries.push_back(std::move(*entry));
    }
    pending.erase(0, start);
    if (pending.size() > kLongestLine) return std::unexpected(EINVAL);
  }
  if (!header) return std::unexpected(EINVAL);
  return entries;
}

UnfinishedStage unfinished_stage(int folder_fd) {
  const std::string name(kStageJournalName);
  unique_fd journal(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (!journal || ::fstat(journal.get(), &status) != 0 || !S_ISREG(status.st_mode)) return UnfinishedStage::none;
  if (::flock(journal.get(), LOCK_SH | LOCK_NB) != 0) {
    return errno == EWOULDBLOCK ? UnfinishedStage::under_way : UnfinishedStage::stopped;
  }
  return UnfinishedStage::stopped;
}

}  // namespace vantrel::supervisor::world_import
