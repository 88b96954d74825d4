#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "game/minecraft/install/paper_cache.hpp"
#include "game/minecraft/install/server_download.hpp"
#include "game/minecraft/install/server_installers.hpp"
#include "supervisor/minecraft_fetch/download_to_file.hpp"
#include "supervisor/minecraft_fetch/folder_jars.hpp"
#include "supervisor/minecraft_fetch/http_get.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;

// The jar's name: the download address's last segment when it is a jar.
std::string paper_jar_name(std::string_view url, std::string_view mc_version) {
  const std::string_view last = url.substr(url.rfind('/') + 1);
  if (last.ends_with(".jar")) return std::string(last);
  return fmt::format("paper-{}.jar", mc_version);
}

}  // namespace

void remove_other_paper_jars(const fs::path& server_folder, const fs::path& kept) {
  auto listing = supervisor::FolderListing::open(server_folder);
  if (!listing) return;
  while (auto name = listing->next_raw_name()) {
    if (!name->starts_with("paper-") || !name->ends_with(".jar")) continue;
    const fs::path path = server_folder / *name;
    if (path.lexically_normal() == kept.lexically_normal()) continue;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) (void)::unlink(path.c_str());
  }
}

std::expected<InstalledJar, std::string> install_paper_server(const ServerInstallInputs& in) {
  const supervisor::VendorService paper = supervisor::minecraft_vendors().paper;
  auto builds = supervisor::http_get_json(
      fmt::format("{}/v3/projects/paper/versions/{}/builds", paper.address, in.mc_version), in.cancel);
  if (!builds) return std::unexpected(builds.error());
  auto download = core::minecraft::paper_build_download(*builds, in.mc_version, in.mojang.java_major);
  if (!download) return std::unexpected(download.error());

  const fs::path jar = in.server_folder / paper_jar_name(download->url, in.mc_version);
  struct stat info {};
  if (::stat(jar.c_str(), &info) != 0) {
    in.log(fmt::format("[Vantrel] Downloading Paper for Minecraft {}...", in.mc_version));
    const std::optional<supervisor::ExpectedDigest> expected = expected_digest_of(*download);
    // A build that lists no digest comes only from Paper's own servers.
    auto downloaded =
        expected ? supervisor::http_download_to_file(download->url, jar, expected, in.cancel)
                 : supervisor::http_download_to_file(download->url, jar, std::nullopt, in.cancel, paper.download_hosts);
    if (!downloaded) return std::unexpected(downloaded.error());
    remove_other_paper_jars(in.server_folder, jar);
  }
  if (auto cache = prepare_paper_cache(jar, in.server_folder, in.mc_version, in.mojang, in.cancel); !cache) {
    return std::unexpected(cache.error());
  }
  return InstalledJar{jar, std::nullopt};
}

}  // namespace vantrel::game::minecraft_install
