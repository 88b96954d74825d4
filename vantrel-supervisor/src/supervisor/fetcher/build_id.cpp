#include "supervisor/fetcher/build_id.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <system_error>

#include "supervisor/fetcher/digest.hpp"
#include "supervisor/read_file.hpp"
#include "supervisor/write_file.hpp"

namespace vantrel::supervisor {
namespace {

constexpr std::size_t kBuildIdLength = 12;
constexpr std::string_view kRecordForm = "program-identity-1";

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

// The record: its form, the program's identity and the id, one per line.
std::string build_id_record_text(std::string_view identity, std::string_view id) {
  return fmt::format("{}\n{}\n{}\n", kRecordForm, identity, id);
}

std::optional<std::string> recorded_build_id(const std::filesystem::path& cache_file, std::string_view identity) {
  auto text = read_whole_file(cache_file.string());
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string form, recorded_identity, id;
  if (!std::getline(lines, form) || !std::getline(lines, recorded_identity) || !std::getline(lines, id)) {
    return std::nullopt;
  }
  if (form != kRecordForm || recorded_identity != identity || !is_build_id(id)) return std::nullopt;
  return id;
}

}  // namespace

std::expected<std::string, std::string> build_id_of(const std::filesystem::path& program,
                                                    const std::optional<std::filesystem::path>& cache_file) {
  const auto identity = program_file_identity(program);
  if (identity && cache_file) {
    if (auto id = recorded_build_id(*cache_file, *identity)) return std::move(*id);
  }
  auto digest = file_sha256_hex(program);
  if (!digest) return std::unexpected(std::move(digest.error()));
  std::string id = digest->substr(0, kBuildIdLength);
  // Only when the file did not change while it was read: the record must name the
  // version that was hashed.
  if (identity && cache_file && program_file_identity(program) == identity) {
    std::error_code ignored;
    std::filesystem::create_directories(cache_file->parent_path(), ignored);
    (void)write_file_atomically(*cache_file, build_id_record_text(*identity, id),
                                AtomicWriteOptions{.rule = FileModeRule::exactly, .mode = 0600});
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
