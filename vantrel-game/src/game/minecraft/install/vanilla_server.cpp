#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "game/minecraft/install/server_download.hpp"
#include "game/minecraft/install/server_installers.hpp"
#include "supervisor/fetcher/digest.hpp"
#include "supervisor/fetcher/fetch_conventions.hpp"
#include "supervisor/minecraft_fetch/download_to_file.hpp"

namespace vantrel::game::minecraft_install {

std::expected<InstalledJar, std::string> install_vanilla_server(const ServerInstallInputs& in) {
  const std::filesystem::path jar = in.server_folder / "server.jar";
  const std::optional<supervisor::ExpectedDigest> expected = expected_digest_of(in.mojang);
  struct stat info {};
  const bool present = ::stat(jar.c_str(), &info) == 0;
  if (present) {
    if (!expected) return InstalledJar{jar, std::nullopt};
    auto actual = supervisor::file_digest_hex(jar, expected->kind);
    if (actual && supervisor::digests_match(expected->hex, *actual)) return InstalledJar{jar, std::nullopt};
    in.log("[Vantrel] The server.jar on disk did not match Mojang's; downloading it again.");
    (void)::unlink(jar.c_str());
  }
  in.log(fmt::format("[Vantrel] Downloading Minecraft {} server.jar...", in.mc_version));
  if (auto downloaded = supervisor::http_download_to_file(in.mojang.url, jar, expected, in.cancel); !downloaded) {
    return std::unexpected(downloaded.error());
  }
  return InstalledJar{jar, std::nullopt};
}

}  // namespace vantrel::game::minecraft_install
