#include "game/host/instance/lock_holder.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text/decimal_number.hpp"
#include "supervisor/files/read_file.hpp"

namespace vantrel::game::host {
namespace {

// A table of far more locks than a computer holds; a longer one is not read.
constexpr std::uint64_t kLargestLockTable = 4 * 1024 * 1024;

std::vector<std::string_view> lock_table_words(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find_first_of(" \t");
    words.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  return words;
}

}  // namespace

std::optional<pid_t> flock_holder_in(std::string_view table, dev_t device, ino_t inode) {
  // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:10953217 0 EOF": the kernel writes the device's
  // major and minor numbers in hexadecimal, the inode in decimal.
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(device), minor(device), inode);
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    const auto words = lock_table_words(line);
    if (words.size() < 6 || words[1] != "FLOCK" || words[5] != file) continue;
    const auto pid = core::parse_decimal(words[4], INT32_MAX);
    if (pid && *pid > 0) return static_cast<pid_t>(*pid);
  }
  return std::nullopt;
}

std::optional<pid_t> host_lock_holder(const std::filesystem::path& folder) {
  struct stat status {};
  if (::stat((folder / "host.lock").c_str(), &status) != 0) return std::nullopt;
  const auto table = supervisor::read_file_within("/proc/locks", kLargestLockTable);
  if (!table) return std::nullopt;
  return flock_holder_in(*table, status.st_dev, status.st_ino);
}

}  // namespace vantrel::game::host
