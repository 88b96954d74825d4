#include "game/minecraft/install/install_server.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/json/lookup.hpp"
#include "core/minecraft/loader/version_sources.hpp"
#include "core/unicode.hpp"
#include "game/minecraft/install/loader_files.hpp"
#include "game/minecraft/install/loader_record.hpp"
#include "game/minecraft/install/minigame_plugins.hpp"
#include "game/minecraft/install/server_installers.hpp"
#include "game/minecraft/install/server_jar_java.hpp"
#include "game/minecraft/modpack/install_mrpack.hpp"
#include "game/minecraft/modpack/modpack_record.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/java_runtime/ensure_java.hpp"
#include "supervisor/minecraft_fetch/http_get.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"

namespace vantrel::game::minecraft_install {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> kInstallableLoaders{"paper",    "quilt",  "forge",  "vanilla",
                                                              "neoforge", "fabric", "spigot", "bukkit"};

std::optional<std::string> non_empty_loader_version(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// A requested Forge or NeoForge build resolved against the repository's list; anything
// that goes wrong keeps the request as it is.
std::optional<std::string> resolve_loader_version(std::string_view loader, std::string_view mc_version,
                                                  const std::optional<std::string>& requested,
                                                  const CancelCheck& cancel) {
  if (!requested || (loader != "forge" && loader != "neoforge")) return requested;
  const supervisor::MinecraftVendors vendors = supervisor::minecraft_vendors();
  auto list = supervisor::http_get_text(
      loader == "forge"
          ? fmt::format("{}/net/minecraftforge/forge/maven-metadata.xml", vendors.forge.address)
          : fmt::format("{}/releases/net/neoforged/neoforge/maven-metadata.xml", vendors.neoforge.address),
      cancel);
  if (!list) return requested;
  auto picked = pick_loader_build(loader, *list, mc_version, requested);
  if (!picked) return requested;
  return std::move(*picked);
}

bool install_changed(const std::optional<core::json::Value>& record, const fs::path& folder, std::string_view loader,
                     std::string_view mc_version, const std::optional<std::string>& loader_version) {
  if (!record) return !installed_loader_files_present(folder, loader, mc_version);
  const std::string* recorded_loader = core::json::find_string(*record, "loader");
  const std::string* recorded_version = core::json::find_string(*record, "mcVersion");
  if (recorded_loader == nullptr || *recorded_loader != loader || recorded_version == nullptr ||
      *recorded_version != mc_version) {
    return true;
  }
  return loader_version && record_loader_version_differs(*record, *loader_version);
}

// The server folder, made when it is missing: its missing parents as any folder is made,
// the server folder itself readable by this user alone, like the other folders the program
// makes. A folder already there is left as it is.
std::expected<void, std::string> create_server_folder(const fs::path& server_folder) {
  const fs::path folder = server_folder.has_filename() ? server_folder : server_folder.parent_path();
  auto refused = [](int error) {
    return std::unexpected(fmt::format("The server folder cannot be created: {}", supervisor::os_error_text(error)));
  };
  std::error_code error;
  if (fs::is_directory(folder, error)) return {};
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), error);
    if (error) return refused(error.value());
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    const int made = errno;
    if (made != EEXIST || !fs::is_directory(folder, error)) return refused(made);
  }
  return {};
}

std::expected<InstalledJar, std::string> install_for_loader(const ServerInstallInputs& in) {
  if (in.loader == "vanilla") return install_vanilla_server(in);
  if (in.loader == "paper") return install_paper_server(in);
  if (in.loader == "spigot" || in.loader == "bukkit") return install_buildtools_server(in);
  if (in.loader == "fabric" || in.loader == "quilt") return install_fabric_quilt_server(in);
  return install_forge_server(in);
}

}  // namespace

std::expected<std::string, std::string> ensure_server_java(const protocol::JavaRequest& java, std::uint16_t java_major,
                                                           const LogSink& log, const CancelCheck& cancel) {
  auto path = supervisor::ensure_java_runtime(supervisor::JavaRuntimeRequest{java.runtime_dir, java.bundled},
                                              java_major, false, log, cancel);
  if (!path) return std::unexpected(path.error());
  return core::unicode::to_valid_utf8(path->native());
}

std::expected<InstalledServer, std::string> install_minecraft_server(const fs::path& server_folder,
                                                                     const protocol::Install& install,
                                                                     const std::string& java_path,
                                                                     std::uint32_t memory_mb, const LogSink& log,
                                                                     const CancelCheck& cancel) {
  std::string loader = install.loader;
  std::optional<std::string> version = install.version;
  std::optional<std::string> requested_loader_version = install.loader_version;

  // 1. A modpack decides the loader and versions. It is only prepared here, its files
  // waiting in the staging folder: they are placed once every later step has succeeded, so
  // an install that fails leaves them out of the server folder, and the staging folder goes
  // with `pack`.
  const bool modpack = install.modpack && !core::unicode::trim_white_space(install.modpack->modpack).empty();
  std::optional<minecraft_modpack::PreparedModpack> pack;
  if (modpack) {
    log("[Vantrel] Setting up modpack...");
    // The pack is staged inside the server folder, so it must be there first.
    if (auto made = create_server_folder(server_folder); !made) return std::unexpected(made.error());
    auto prepared = minecraft_modpack::prepare_mrpack(server_folder, *install.modpack, log, cancel);
    if (!prepared) return std::unexpected(prepared.error());
    loader = prepared->info().loader;
    version = prepared->info().mc_version;
    requested_loader_version = prepared->info().loader_version;
    pack.emplace(std::move(*prepared));
  }

  // 2. The loader word, exactly.
  if (std::find(kInstallableLoaders.begin(), kInstallableLoaders.end(), loader) == kInstallableLoaders.end()) {
    return std::unexpected(fmt::format("This version of Vantrel cannot install {} servers itself yet.", loader));
  }

  // 3. The folder.
  if (auto made = create_server_folder(server_folder); !made) return std::unexpected(made.error());

  // 4 to 6. Mojang's manifest and the version's document, fetched on every install.
  const supervisor::MinecraftVendors vendors = supervisor::minecraft_vendors();
  auto manifest =
      supervisor::http_get_json(fmt::format("{}/mc/game/version_manifest.json", vendors.mojang.address), cancel);
  if (!manifest) return std::unexpected(manifest.error());
  const std::optional<std::string> wanted =
      (!version || version->empty() || *version == "LATEST") ? std::nullopt : version;
  auto mc_version = core::minecraft::manifest_version_entry(*manifest, wanted);
  if (!mc_version) return std::unexpected(mc_version.error());
  auto document_url = core::minecraft::manifest_version_url(*manifest, *mc_version);
  if (!document_url) return std::unexpected(document_url.error());
  auto document = supervisor::http_get_json(*document_url, cancel);
  if (!document) return std::unexpected(document.error());
  auto mojang = core::minecraft::version_server_download(*document, *mc_version);
  if (!mojang) return std::unexpected(mojang.error());

  InstalledServer installed;
  installed.mc_version = *mc_version;
  installed.loader = loader;
  installed.java_major = mojang->java_major;

  // 7. Java.
  installed.java_path = java_path;
  if (install.java) {
    auto java = ensure_server_java(*install.java, mojang->java_major, log, cancel);
    if (!java) return std::unexpected(java.error());
    installed.java_path = std::move(*java);
  }

  // 8 to 10. What the folder holds, and whether it still fits.
  const std::optional<core::json::Value> record = read_loader_record(server_folder);
  const std::optional<std::string> resolved =
      resolve_loader_version(loader, *mc_version, non_empty_loader_version(requested_loader_version), cancel);
  const std::optional<std::string> effective = effective_loader_version(resolved, record, loader, *mc_version);
  if (install_changed(record, server_folder, loader, *mc_version, resolved)) {
    log(fmt::format("[Vantrel] Setting up {} {} (the server's loader or version changed).", loader, *mc_version));
    remove_previous_loader_files(server_folder, log);
  }

  // 11. The loader's own install.
  ServerInstallInputs inputs{server_folder,       loader,       *mc_version, *mojang, effective,
                             installed.java_path, install.java, memory_mb,   log,     cancel};
  auto jar = install_for_loader(inputs);
  if (!jar) return std::unexpected(jar.error());
  installed.jar_path = std::move(jar->jar_path);
  installed.java_args = std::move(jar->java_args);

  // 12. The jar's own class files may need a newer Java than the listing says.
  if (loader == "vanilla" || loader == "fabric" || loader == "quilt") {
    const std::optional<std::uint16_t> needed = server_jar_java_version(server_folder / "server.jar");
    if (needed && *needed > installed.java_major) {
      log(fmt::format("[Vantrel] This server needs Java {} (Minecraft's listing said {}).", *needed,
                      installed.java_major));
      installed.java_major = *needed;
      if (install.java) {
        auto java = ensure_server_java(*install.java, *needed, log, cancel);
        if (!java) return std::unexpected(java.error());
        installed.java_path = std::move(*java);
      }
    }
  }

  // 13 to 15. The records: the resolved build is recorded, not the effective one.
  const std::optional<std::string> found = detect_installed_loader_version(server_folder, loader);
  if (auto written = write_loader_record(server_folder, loader, *mc_version, resolved, found, log); !written) {
    return std::unexpected(written.error());
  }
  if (!modpack) {
    if (auto emptied = minecraft_modpack::write_modpack_record(server_folder, {}, {}, log); !emptied) {
      return std::unexpected(emptied.error());
    }
  }

  // 16, 17. Mods, then plugins. The mods step takes the prepared pack as the server's.
  if (install.mods) {
    auto mods = install_minecraft_mods(server_folder, loader, *mc_version, *install.mods,
                                       pack ? &pack->incoming() : nullptr, log, cancel);
    if (!mods) return std::unexpected(mods.error());
    installed.mods = std::move(*mods);
  }
  if (install.plugins) {
    if (auto plugins = install_minigame_plugins(server_folder, loader, *install.plugins, log, cancel); !plugins) {
      return std::unexpected(plugins.error());
    }
  }

  // 18. The modpack's files and record, once every other step has succeeded.
  if (pack) {
    if (auto placed = minecraft_modpack::place_mrpack(std::move(*pack), log); !placed) {
      return std::unexpected(placed.error());
    }
  }
  return installed;
}

}  // namespace vantrel::game::minecraft_install
