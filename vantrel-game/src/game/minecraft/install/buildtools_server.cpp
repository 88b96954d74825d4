#include <fmt/format.h>
#include <sys/stat.h>

#include "game/minecraft/install/server_installers.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/minecraft_fetch/spigot_buildtools.hpp"

namespace vantrel::game::minecraft_install {

std::expected<InstalledJar, std::string> install_buildtools_server(const ServerInstallInputs& in) {
  const std::string_view flavour = in.loader == "bukkit" ? "craftbukkit" : "spigot";
  const std::filesystem::path jar = in.server_folder / fmt::format("{}_server-{}.jar", flavour, in.mc_version);
  struct stat info {};
  if (::stat(jar.c_str(), &info) == 0) return InstalledJar{jar, std::nullopt};
  if (!in.java)
    return std::unexpected("This runner can only build a Spigot or Bukkit server when it fetches Java itself.");

  const supervisor::SpigotJava java{{in.java->runtime_dir, in.java->bundled}, in.mojang.java_major, in.log, in.cancel};
  auto built = supervisor::build_spigot_server(in.java->runtime_dir / "buildtools-cache", flavour, in.mc_version, java,
                                               in.log, in.cancel);
  if (!built) return std::unexpected(built.error());
  std::error_code error;
  std::filesystem::copy_file(*built, jar, std::filesystem::copy_options::overwrite_existing, error);
  if (error) return std::unexpected(put_in_place_error(flavour, supervisor::os_error_text(error.value())));
  return InstalledJar{jar, std::nullopt};
}

}  // namespace vantrel::game::minecraft_install
