#include "game/runner/job/translation_shim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/unicode.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::runner {

namespace {

using supervisor::unique_fd;

constexpr std::string_view kAdministratorRefused =
    "Game servers do not run as an administrator. Update Vantrel Desktop and try again.";
constexpr std::string_view kFolderRefused =
    "This container's temporary folder cannot be written. Restart Vantrel Desktop and try again.";

RunnerError folder_refused() { return RunnerError{RunnerErrorCode::spawn_failed, std::string(kFolderRefused)}; }

// True when the file at `path` (not followed through a link) is a regular file of the
// effective user whose bytes are exactly `library`. Opened first and examined through
// the open file, so what is examined is what is read.
bool holds_library(const std::string& path, std::span<const unsigned char> library) {
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return false;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return false;
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) return false;
  if (static_cast<std::uint64_t>(status.st_size) != library.size()) return false;

  std::vector<unsigned char> contents(library.size() + 1);
  std::size_t filled = 0;
  while (filled < contents.size()) {
    ssize_t n = ::read(fd.get(), contents.data() + filled, contents.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled == library.size() && std::memcmp(contents.data(), library.data(), library.size()) == 0;
}
// The answer of the cpuinfo file; none when it cannot be read. A file that is not UTF-8
// text names no processor.
std::optional<bool> read_translation_layer(const std::string& cpuinfo_path) {
  auto cpuinfo = supervisor::read_whole_file(cpuinfo_path);
  if (!cpuinfo) return std::nullopt;
  if (!core::unicode::is_valid_utf8(*cpuinfo)) return false;
  return detail::cpuinfo_names_translation_layer(*cpuinfo);
}

// Under the translation layer: the shim file made sure of and named first in LD_PRELOAD.
std::expected<void, RunnerError> place_translation_shim(EnvironmentMap& env, std::span<const unsigned char> library) {
  if (::geteuid() == 0)
    return std::unexpected(RunnerError{RunnerErrorCode::spawn_failed, std::string(kAdministratorRefused)});

  const char* tmpdir = std::getenv("TMPDIR");
  std::filesystem::path folder = tmpdir != nullptr ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
  std::string name = shim_file_name(library);
  std::string path = (folder / name).string();

  if (!holds_library(path, library)) {
    // A whole copy replaces the name in one rename: a reader of it sees no file, the old
    // one or the whole new one, also while other runners install. The library is this
    // user's alone.
    const std::string_view bytes(reinterpret_cast<const char*>(library.data()), library.size());
    if (!supervisor::write_file_atomically(path, bytes, {.rule = supervisor::FileModeRule::exactly, .mode = 0600})) {
      return std::unexpected(folder_refused());
    }
    if (!holds_library(path, library)) return std::unexpected(folder_refused());
  }

  // The path goes into LD_PRELOAD byte for byte, so that it names the file just checked.
  auto existing = env.find("LD_PRELOAD");
  if (existing != env.end() && !existing->second.empty()) {
    existing->second = path + ":" + existing->second;
  } else {
    env["LD_PRELOAD"] = path;
  }
  return {};
}

}  // namespace

std::uint64_t fnv1a_64(std::span<const unsigned char> bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  }
  return hash;
}

std::string shim_file_name(std::span<const unsigned char> library) {
  return fmt::format("vantrel-tavishim-{:016x}-{}.so", fnv1a_64(library), library.size());
}

bool under_translation_layer() {
  static detail::TranslationLayerAnswer answer(detail::ShimSources{}.cpuinfo_path);
  return answer.get();
}

std::expected<void, RunnerError> install_translation_shim(EnvironmentMap& env) {
  if (!under_translation_layer()) return {};
  return place_translation_shim(env, embedded_shim_library());
}

namespace detail {

bool cpuinfo_names_translation_layer(std::string_view cpuinfo) {
  while (!cpuinfo.empty()) {
    std::size_t end = cpuinfo.find('\n');
    std::string_view line = cpuinfo.substr(0, end);
    cpuinfo = end == std::string_view::npos ? std::string_view{} : cpuinfo.substr(end + 1);
    if (line.starts_with("model name") && line.find("VirtualApple") != std::string_view::npos) return true;
  }
  return false;
}

bool under_translation_layer_from(const std::string& cpuinfo_path) {
  return read_translation_layer(cpuinfo_path).value_or(false);
}

std::expected<void, RunnerError> install_translation_shim_from(EnvironmentMap& env, const ShimSources& sources) {
  if (!under_translation_layer_from(sources.cpuinfo_path)) return {};
  return place_translation_shim(env, sources.library);
}

bool TranslationLayerAnswer::get() {
  std::lock_guard guard(lock_);
  if (known_) return *known_;
  std::optional<bool> answer = read_translation_layer(cpuinfo_path_);
  if (!answer) return false;
  known_ = answer;
  return *answer;
}

}  // namespace detail

}  // namespace vantrel::game::runner
