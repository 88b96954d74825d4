#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/minecraft/loader/loader_versions.hpp"
#include "core/unicode.hpp"
#include "game/minecraft/install/installer_download.hpp"
#include "game/minecraft/install/server_installers.hpp"
#include "supervisor/minecraft_fetch/host_for_message.hpp"
#include "supervisor/minecraft_fetch/http_get.hpp"
#include "supervisor/minecraft_fetch/loader_installer.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"
#include "supervisor/vendor_http/trusted_url.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kFabricQuiltInstallerLimit{300};

bool fabric_file_present(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::expected<InstalledJar, std::string> install_fabric_quilt_server(const ServerInstallInputs& in) {
  const bool quilt = in.loader == "quilt";
  const fs::path launch_jar = in.server_folder / fmt::format("{}-server-launch.jar", in.loader);
  const fs::path server_jar = in.server_folder / "server.jar";
  if (fabric_file_present(launch_jar) && fabric_file_present(server_jar)) return InstalledJar{launch_jar, std::nullopt};
  (void)::unlink(launch_jar.c_str());

  const supervisor::MinecraftVendors vendors = supervisor::minecraft_vendors();
  const supervisor::VendorService& service = quilt ? vendors.quilt : vendors.fabric;
  if (quilt) {
    auto mappings =
        supervisor::http_get_json(core::minecraft::quilt_intermediary_url(in.mc_version, service.address), in.cancel);
    // A failed fetch counts as no mappings.
    const core::json::Value answer = mappings ? std::move(*mappings) : core::json::Value();
    if (auto unsupported = core::minecraft::quilt_unsupported_error(in.mc_version, answer)) {
      return std::unexpected(std::move(*unsupported));
    }
  }

  const std::string folder_text = core::unicode::to_valid_utf8(in.server_folder.native());
  std::vector<std::string> installer_args;
  if (quilt) {
    // The quotes are part of the argument: no shell removes them, and Quilt's installer
    // expects them.
    installer_args = {"install", "server", in.mc_version, fmt::format("--install-dir=\"{}\"", folder_text),
                      "--download-server"};
  } else {
    installer_args = {"server", "-mcversion", in.mc_version};
    if (in.loader_version) installer_args.insert(installer_args.end(), {"-loader", *in.loader_version});
    installer_args.insert(installer_args.end(), {"-dir", folder_text, "-downloadMinecraft"});
  }

  auto index = supervisor::http_get_json(
      fmt::format("{}{}", service.address, quilt ? "/v3/versions/installer" : "/v2/versions/installer"), in.cancel);
  if (!index) return std::unexpected(index.error());
  auto url = core::minecraft::stable_installer_url(*index);
  if (!url) return std::unexpected(url.error());
  if (!supervisor::is_trusted_https_url(*url, service.download_hosts)) {
    return std::unexpected(
        fmt::format("The {} installer index names an installer on a server Vantrel does not trust: {}", in.loader,
                    supervisor::url_host_for_message(*url)));
  }

  const fs::path installer = in.server_folder / fmt::format("_{}-installer.jar", in.loader);
  in.log(fmt::format("[Vantrel] Installing {} for Minecraft {}...", in.loader, in.mc_version));
  if (auto downloaded = download_loader_installer(*url, installer, in.loader, service.download_hosts, in.cancel);
      !downloaded) {
    return std::unexpected(downloaded.error());
  }
  std::vector<std::string> args{"-jar", core::unicode::to_valid_utf8(installer.native())};
  args.insert(args.end(), installer_args.begin(), installer_args.end());
  auto run = supervisor::run_loader_installer(
      supervisor::LoaderInstallerRun{in.java_path, std::move(args), in.server_folder, kFabricQuiltInstallerLimit, {}},
      in.log, in.cancel);
  (void)::unlink(installer.c_str());
  if (!run) return std::unexpected(run.error());

  std::optional<std::string> missing;
  if (!fabric_file_present(launch_jar)) {
    missing = launch_jar.filename().string();
  } else if (!fabric_file_present(server_jar)) {
    missing = "server.jar";
  }
  if (missing) {
    return std::unexpected(
        fmt::format("The {} installer did not produce a working server (missing {}).{}", in.loader, *missing,
                    run->empty() ? "" : fmt::format("\nInstaller output:\n{}", fmt::join(*run, "\n"))));
  }
  return InstalledJar{launch_jar, std::nullopt};
}

}  // namespace vantrel::game::minecraft_install
