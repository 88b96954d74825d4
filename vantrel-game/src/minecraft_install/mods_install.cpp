#include "game/minecraft_install/mods_install.hpp"

#include <mutex>

namespace vantrel::game::minecraft_install {
namespace {

std::mutex mods_installer_lock;  // guards mods_installer
InstallMinecraftModsFunction mods_installer;

}  // namespace

std::expected<ModsInstallResult, std::string> install_minecraft_mods(const std::filesystem::path& server_folder,
                                                                     std::string_view loader,
                                                                     std::string_view mc_version,
                                                                     const protocol::ModsRequest& request,
                                                                     const LogSink& log, const CancelCheck& cancel) {
  InstallMinecraftModsFunction installer;
  {
    std::lock_guard guard(mods_installer_lock);
    installer = mods_installer;
  }
  if (!installer) return std::unexpected("Modrinth mods cannot be installed by this build yet.");
  return installer(server_folder, loader, mc_version, request, log, cancel);
}

void set_install_minecraft_mods(InstallMinecraftModsFunction installer) {
  std::lock_guard guard(mods_installer_lock);
  mods_installer = std::move(installer);
}

}  // namespace vantrel::game::minecraft_install
