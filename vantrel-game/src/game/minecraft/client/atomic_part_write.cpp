#include "game/minecraft/client/atomic_part_write.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "supervisor/children/command.hpp"
#include "supervisor/files/write_file.hpp"

namespace vantrel::game::minecraft_client {
namespace {

std::atomic<std::uint64_t> atomic_part_sequence{0};

}  // namespace

std::filesystem::path atomic_part_temporary(const std::filesystem::path& path) {
  std::string name = ".";
  name += path.filename().native();
  name += fmt::format(".{}.{}.part", ::getpid(), atomic_part_sequence.fetch_add(1));
  return path.parent_path() / name;
}

std::expected<void, std::string> write_file_atomic_part(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temporary = atomic_part_temporary(path);
  auto written = supervisor::write_file_atomically_through_detailed(path, temporary, bytes);
  if (written) return {};
  const std::filesystem::path& named = written.error().renaming ? path : temporary;
  return std::unexpected(fmt::format("{}: {}", named.string(), supervisor::os_error_text(written.error().error)));
}

}  // namespace vantrel::game::minecraft_client
