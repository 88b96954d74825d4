#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/minecraft/loader/loader_versions.hpp"
#include "core/unicode.hpp"
#include "game/minecraft/install/installer_download.hpp"
#include "game/minecraft/install/run_scripts.hpp"
#include "game/minecraft/install/server_installers.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/minecraft_fetch/folder_jars.hpp"
#include "supervisor/minecraft_fetch/http_get.hpp"
#include "supervisor/minecraft_fetch/loader_installer.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kForgeInstallerLimit{600};

bool forge_file_present(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Runs the loader's installer with "--installServer" in the folder; the build comes from
// the request or the repository's newest for the version.
std::expected<void, std::string> run_forge_installer(const ServerInstallInputs& in) {
  const bool forge = in.loader == "forge";
  const supervisor::MinecraftVendors vendors = supervisor::minecraft_vendors();
  const supervisor::VendorService& repository = forge ? vendors.forge : vendors.neoforge;
  std::string build;
  if (in.loader_version) {
    build = *in.loader_version;
  } else {
    auto list = supervisor::http_get_text(fmt::format("{}{}", repository.address,
                                                      forge ? "/net/minecraftforge/forge/maven-metadata.xml"
                                                            : "/releases/net/neoforged/neoforge/maven-metadata.xml"),
                                          in.cancel);
    if (!list) return std::unexpected(list.error());
    auto picked = pick_loader_build(in.loader, *list, in.mc_version, std::nullopt);
    if (!picked) return std::unexpected(picked.error());
    build = std::move(*picked);
  }
  auto url = core::minecraft::forge_installer_url(
      forge ? core::minecraft::ServerKind::forge : core::minecraft::ServerKind::neoforge, build, repository.address);
  if (!url) return std::unexpected(url.error());

  const fs::path installer = in.server_folder / fmt::format("_{}-installer.jar", in.loader);
  in.log(fmt::format("[Vantrel] Installing {} {} for Minecraft {}...", in.loader, build, in.mc_version));
  if (auto downloaded = download_loader_installer(*url, installer, in.loader, repository.download_hosts, in.cancel);
      !downloaded) {
    return std::unexpected(downloaded.error());
  }
  auto run = supervisor::run_loader_installer(
      supervisor::LoaderInstallerRun{in.java_path,
                                     {"-jar", core::unicode::to_valid_utf8(installer.native()), "--installServer"},
                                     in.server_folder,
                                     kForgeInstallerLimit,
                                     {}},
      in.log, in.cancel);
  (void)::unlink(installer.c_str());
  if (!run) return std::unexpected(run.error());
  return {};
}

}  // namespace

std::optional<fs::path> find_forge_server_jar(const fs::path& server_folder) {
  auto listing = supervisor::FolderListing::open(server_folder);
  if (!listing) return std::nullopt;
  std::vector<std::string> jars;
  while (auto name = supervisor::find_forge_jar(*listing)) jars.push_back(std::move(*name));
  if (jars.empty()) return std::nullopt;
  std::sort(jars.begin(), jars.end());
  for (const std::string& name : jars) {
    if (core::unicode::to_lower(name).find("universal") != std::string::npos) return server_folder / name;
  }
  return server_folder / jars.back();
}

std::expected<InstalledJar, std::string> install_forge_server(const ServerInstallInputs& in) {
  const bool forge = in.loader == "forge";
  // Older Forge builds leave no run script, only their launch jar.
  const bool installed = forge_file_present(in.server_folder / "run.bat") ||
                         forge_file_present(in.server_folder / "run.sh") ||
                         (forge && find_forge_server_jar(in.server_folder).has_value());
  if (!installed) {
    if (auto ran = run_forge_installer(in); !ran) return std::unexpected(ran.error());
  }

  if (std::optional<std::vector<std::string>> files = read_run_script_args(in.server_folder)) {
    auto written = supervisor::write_file_atomically(in.server_folder / "user_jvm_args.txt",
                                                     fmt::format("-Xmx{}M\n-Xms{}M\n", in.memory_mb, in.memory_mb));
    if (!written) {
      return std::unexpected(
          fmt::format("user_jvm_args.txt could not be written: {}", supervisor::os_error_text(written.error())));
    }
    std::vector<std::string> java_args{"@user_jvm_args.txt"};
    java_args.insert(java_args.end(), files->begin(), files->end());
    return InstalledJar{in.server_folder / "server.jar", std::move(java_args)};
  }
  if (!forge) return std::unexpected("The NeoForge launch argfile was not found after installation.");
  if (std::optional<fs::path> jar = find_forge_server_jar(in.server_folder)) return InstalledJar{*jar, std::nullopt};
  return std::unexpected("The Forge launch jar was not found after installation.");
}

}  // namespace vantrel::game::minecraft_install
