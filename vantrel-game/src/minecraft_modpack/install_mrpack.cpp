#include "game/minecraft_modpack/install_mrpack.hpp"

#include <mutex>

namespace vantrel::game::minecraft_modpack {
namespace {

std::mutex modpack_installer_lock;  // guards modpack_installer
InstallMrpackFunction modpack_installer;

}  // namespace

std::expected<ModpackLoaderInfo, std::string> install_mrpack(const std::filesystem::path& server_folder,
                                                             const protocol::ModpackRequest& request,
                                                             const minecraft_install::LogSink& log,
                                                             const minecraft_install::CancelCheck& cancel) {
  InstallMrpackFunction installer;
  {
    std::lock_guard guard(modpack_installer_lock);
    installer = modpack_installer;
  }
  if (!installer) return std::unexpected("Modrinth modpacks cannot be installed by this build yet.");
  return installer(server_folder, request, log, cancel);
}

void set_install_mrpack(InstallMrpackFunction installer) {
  std::lock_guard guard(modpack_installer_lock);
  modpack_installer = std::move(installer);
}

}  // namespace vantrel::game::minecraft_modpack
