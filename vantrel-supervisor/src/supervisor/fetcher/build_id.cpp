#include "supervisor/fetcher/build_id.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "supervisor/fetcher/digest.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_file.hpp"

namespace vantrel::supervisor {
namespace {

constexpr std::size_t kBuildIdLength = 12;
constexpr std::string_view kRecordForm = "program-identity-1";
// Program files whose ids one record keeps. Several builds run side by side (an update
// beside the host still running the old one, an installed and a development build); one
// entry would make each of them hash itself again at every start after the other ran.
constexpr std::size_t kRecordEntries = 8;

struct RecordEntry {
  std::string identity;
  std::string id;
};

// What names one version of a file: any write or replacement changes the change time.
std::optional<std::string> program_file_identity(const std::filesystem::path& program) {
  struct stat status {};
  if (::stat(program.c_str(), &status) != 0) return std::nullopt;
  return fmt::format("{} {} {} {}.{} {}.{}", status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
                     status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec);
}

bool is_build_id(std::string_view text) {
  if (text.size() != kBuildIdLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The record: its form, then an identity line and an id line per program file, the most
// recently hashed first. Its first entry alone reads as the single-entry record of
// earlier builds, which only ever read that far.
std::string build_id_record_text(const std::vector<RecordEntry>& entries) {
  std::string text = fmt::format("{}\n", kRecordForm);
  for (const auto& entry : entries) text += fmt::format("{}\n{}\n", entry.identity, entry.id);
  return text;
}

// The well-formed entries of the record, at most kRecordEntries; none when it is missing
// or not a record.
std::vector<RecordEntry> recorded_entries(const std::filesystem::path& cache_file) {
  std::vector<RecordEntry> entries;
  auto text = read_whole_file(cache_file.string());
  if (!text) return entries;
  std::istringstream lines(*text);
  std::string form;
  if (!std::getline(lines, form) || form != kRecordForm) return entries;
  RecordEntry entry;
  while (entries.size() < kRecordEntries && std::getline(lines, entry.identity) && std::getline(lines, entry.id)) {
    if (is_build_id(entry.id)) entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

std::expected<std::string, std::string> build_id_of(const std::filesystem::path& program,
                                                    const std::optional<std::filesystem::path>& cache_file) {
  const auto identity = program_file_identity(program);
  std::vector<RecordEntry> entries;
  if (identity && cache_file) {
    entries = recorded_entries(*cache_file);
    for (const auto& entry : entries) {
      if (entry.identity == *identity) return entry.id;
    }
  }
  auto digest = file_sha256_hex(program);
  if (!digest) return std::unexpected(std::move(digest.error()));
  std::string id = digest->substr(0, kBuildIdLength);
  // Only when the file did not change while it was read: the record must name the
  // version that was hashed.
  if (identity && cache_file && program_file_identity(program) == identity) {
    if (entries.size() >= kRecordEntries) entries.pop_back();
    entries.insert(entries.begin(), RecordEntry{*identity, id});
    std::error_code ignored;
    std::filesystem::create_directories(cache_file->parent_path(), ignored);
    // A record lost with the computer costs one hashing, which a flush to disk at start
    // would cost every start that writes one, far more on a busy disk.
    (void)write_file_atomically(*cache_file, build_id_record_text(entries),
                                AtomicWriteOptions{.rule = FileModeRule::exactly, .mode = 0600, .durable = false});
  }
  return id;
}

std::optional<std::filesystem::path> build_id_cache_file() {
  const char* cache_home = std::getenv("XDG_CACHE_HOME");
  if (cache_home != nullptr && cache_home[0] == '/')
    return std::filesystem::path(cache_home) / "vantrel-game" / "build-id";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".cache" / "vantrel-game" / "build-id";
  return std::nullopt;
}

std::expected<std::string, BuildIdError> running_build_id() {
  // Once per process: the id names the program this process runs, whatever later
  // happens to its file.
  static std::mutex lock;
  static std::optional<std::string> known;
  std::lock_guard guard(lock);
  if (known) return *known;

  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || program.empty()) return std::unexpected(BuildIdError{BuildIdError::Kind::program_unknown, {}});
  auto id = build_id_of(program, build_id_cache_file());
  if (!id) return std::unexpected(BuildIdError{BuildIdError::Kind::unreadable, std::move(id.error())});
  known = *id;
  return std::move(*id);
}

}  // namespace vantrel::supervisor
