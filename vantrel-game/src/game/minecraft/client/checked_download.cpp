#include "game/minecraft/client/checked_download.hpp"

#include <fmt/format.h>

#include <system_error>

#include "supervisor/minecraft_fetch/download_to_file.hpp"

namespace vantrel::game::minecraft_client {

std::expected<void, std::string> download_checked(std::string_view url, const std::filesystem::path& destination,
                                                  const std::optional<std::string>& sha1,
                                                  const std::function<bool()>& cancel) {
  if (url.empty()) return std::unexpected(fmt::format("{} has no address to download from.", destination.string()));
  if (destination.has_parent_path()) {
    const std::filesystem::path folder = destination.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected(fmt::format("{}: {}", folder.string(), error.message()));
  }
  std::optional<supervisor::ExpectedDigest> expected;
  if (sha1 && !sha1->empty()) expected = supervisor::ExpectedDigest{*sha1, supervisor::DigestKind::sha1};
  return supervisor::http_download_to_file(url, destination, expected, cancel);
}

}  // namespace vantrel::game::minecraft_client
