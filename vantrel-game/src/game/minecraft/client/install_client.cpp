#include "game/minecraft/client/install_client.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/json/lookup.hpp"
#include "core/minecraft/forge_installer.hpp"
#include "core/minecraft/loader_merge.hpp"
#include "core/read_limits.hpp"
#include "game/minecraft/client/atomic_part_write.hpp"
#include "game/minecraft/client/checked_download.hpp"
#include "game/minecraft/client/client_assets.hpp"
#include "game/minecraft/client/client_libraries.hpp"
#include "game/minecraft/client/forge_installer_jar.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "game/minecraft/client/installed_version.hpp"
#include "game/minecraft/client/kept_file.hpp"
#include "game/minecraft/client/loader_builds.hpp"
#include "game/minecraft/client/loader_processors.hpp"
#include "game/minecraft/client/version_paths.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/java_runtime/ensure_java.hpp"
#include "supervisor/minecraft_fetch/http_get.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace json = core::json;
namespace mc = core::minecraft;

void emit_stage(std::string_view stage) { emit_install_progress(json::Value{{"stage", std::string(stage)}}); }

bool never_cancel_install() { return install_never_cancelled(); }

// The manifest entry's address of the version's vanilla record.
std::expected<std::string, std::string> vanilla_record_url(const json::Value& manifest, std::string_view game_version) {
  if (const json::Value* versions = json::find_array(manifest, "versions")) {
    for (const json::Value& entry : *versions) {
      const json::Value* id = json::find_member(entry, "id");
      if (id == nullptr || !json::is_string_equal(*id, game_version)) continue;
      const std::string* url = json::find_string(entry, "url");
      if (url == nullptr || url->empty()) return std::unexpected("The version has no address.");
      return *url;
    }
  }
  return std::unexpected(fmt::format("Unknown Minecraft version: {}", game_version));
}

std::expected<LoaderBuild, std::string> choose_loader_build(const ClientInstallOptions& options) {
  const std::string& loader = options.loader;
  if (loader == "fabric") return resolve_loader_build(options, "fabric");
  if (loader == "quilt") return resolve_loader_build(options, "quilt");
  if (loader == "neoforge") return resolve_loader_build(options, "neo");
  if (loader == "forge") return resolve_forge_build(options);
  return std::unexpected(fmt::format("This launcher cannot install {} yet.", loader));
}

std::optional<mc::VersionInfo> reusable_version_file(const std::filesystem::path& path) {
  auto bytes = supervisor::read_file_within(path.string(), core::kVersionDocumentLimit);
  if (!bytes) return std::nullopt;
  auto record = parse_version_info(*bytes);
  if (!record || !library_set_consistent(record->libraries)) return std::nullopt;
  return std::move(*record);
}

std::expected<mc::VersionInfo, std::string> fetch_vanilla_record(const std::string& url) {
  auto document = supervisor::http_get_json(url, never_cancel_install);
  if (!document) return std::unexpected(std::move(document.error()));
  auto record = mc::version_info_from_value(std::move(*document));
  if (!record) return std::unexpected(fmt::format("The version could not be read: {}", record.error().text()));
  return std::move(*record);
}

// The vanilla record beside a loader version only helps the natives rule: a failure to put
// it back is not the install's.
void repair_vanilla_record(const ClientInstallOptions& options, const std::string& url) {
  std::error_code unreadable;
  if (std::filesystem::exists(version_json_path(options.baseDir, options.gameVersion), unreadable)) return;
  if (auto vanilla = fetch_vanilla_record(url)) save_version_info(options.baseDir, options.gameVersion, *vanilla);
}

std::expected<mc::PartialVersionInfo, std::string> profile_from_metadata(const ProfileSource& source) {
  auto document = supervisor::http_get_json(source.url, never_cancel_install);
  if (!document) return std::unexpected(std::move(document.error()));
  auto profile = mc::partial_version_info_from_value(std::move(*document));
  if (!profile)
    return std::unexpected(fmt::format("The loader's version could not be read: {}", profile.error().text()));
  return std::move(*profile);
}

std::expected<mc::PartialVersionInfo, std::string> profile_from_installer(const ClientInstallOptions& options,
                                                                          const InstallerSource& source) {
  const std::string& version = source.forgeVersion;
  write_standard_error_line(fmt::format("Building Forge {}'s profile from its installer...", version));
  auto installer = download_forge_installer(options.baseDir, version);
  if (!installer) return std::unexpected(std::move(installer.error()));
  auto build = [&]() -> std::expected<mc::PartialVersionInfo, std::string> {
    auto install_profile = read_installer_json(installer->archive, "install_profile.json", version);
    if (!install_profile) return std::unexpected(std::move(install_profile.error()));
    auto json_name = mc::installer_version_json_name(*install_profile, version);
    if (!json_name) return std::unexpected(std::move(json_name.error()));
    auto version_json = read_installer_json(installer->archive, *json_name, version);
    if (!version_json) return std::unexpected(std::move(version_json.error()));
    auto merged = mc::merge_forge_version_json(*install_profile, *version_json, version);
    if (!merged) return std::unexpected(std::move(merged.error()));
    for (const mc::InstallerExtract& extract : merged->extracts) {
      auto written =
          write_installer_library(options.baseDir, installer->archive, extract.coordinate, extract.entry, version);
      if (!written) return std::unexpected(std::move(written.error()));
    }
    return std::move(merged->profile);
  };
  auto profile = build();
  installer->archive.reset();
  std::error_code ignored;
  std::filesystem::remove(installer->path, ignored);
  return profile;
}

std::expected<mc::VersionInfo, std::string> build_version_record(const ClientInstallOptions& options,
                                                                 const std::string& vanilla_url,
                                                                 const std::optional<LoaderBuild>& build) {
  auto vanilla = fetch_vanilla_record(vanilla_url);
  if (!vanilla) return vanilla;
  if (!build) return vanilla;
  save_version_info(options.baseDir, options.gameVersion, *vanilla);
  auto profile = std::holds_alternative<ProfileSource>(build->source)
                     ? profile_from_metadata(std::get<ProfileSource>(build->source))
                     : profile_from_installer(options, std::get<InstallerSource>(build->source));
  if (!profile) return std::unexpected(std::move(profile.error()));
  return mc::merge_loader_profile(*profile, *vanilla, options.gameVersion);
}

std::expected<void, std::string> write_installed_version_file(const std::filesystem::path& base, const std::string& id,
                                                              const mc::VersionInfo& record) {
  const std::filesystem::path path = version_json_path(base, id);
  std::error_code made;
  std::filesystem::create_directories(path.parent_path(), made);
  if (made) return std::unexpected(fmt::format("{}: {}", path.parent_path().string(), made.message()));
  return write_file_atomic_part(path, write_version_info_json(record));
}

std::uint32_t client_java_major(const json::OtherKeys& extra) {
  auto found = extra.find("javaVersion");
  if (found == extra.end()) return 8;
  const json::Value* major = json::find_member(found->second.get(), "majorVersion");
  const std::optional<std::uint64_t> number = major != nullptr ? json::as_uint64(*major) : std::nullopt;
  return number ? static_cast<std::uint32_t>(*number) : 8;
}

}  // namespace

std::expected<std::optional<std::filesystem::path>, std::string> resolve_client_java(
    const ClientInstallOptions& options, const json::OtherKeys& extra, const ProgressContext& progress) {
  if (!options.runtimeDir) return std::optional<std::filesystem::path>{};
  emit_stage("checking-java");
  const std::uint32_t major = client_java_major(extra);
  auto java = supervisor::ensure_java_runtime(supervisor::JavaRuntimeRequest{*options.runtimeDir, options.java}, major,
                                              false, progress, never_cancel_install);
  if (!java) return std::unexpected(std::move(java.error()));
  emit_install_progress(json::Value{{"stage", "java-resolved"}, {"javaMajor", major}});
  return std::optional<std::filesystem::path>(std::move(*java));
}

std::expected<void, std::string> download_client_jar(const ClientInstallOptions& options,
                                                     const mc::VersionInfo& version) {
  const std::filesystem::path jar = client_jar_path(options.baseDir, options.gameVersion);
  auto downloads = version.extra.find("downloads");
  const json::Value* client =
      downloads != version.extra.end() ? json::find_member(downloads->second.get(), "client") : nullptr;
  const std::string* url = client != nullptr ? json::find_string(*client, "url") : nullptr;
  const std::string* sha1 = client != nullptr ? json::find_string(*client, "sha1") : nullptr;
  const json::Value* size = client != nullptr ? json::find_member(*client, "size") : nullptr;
  // A jar the record gives no size or digest for is kept as it is; one it does is checked.
  ExpectedFile expected{jar, size != nullptr ? json::as_uint64(*size).value_or(0) : 0,
                        sha1 != nullptr ? *sha1 : std::string()};
  if (file_matches(expected)) return {};
  if (client == nullptr) return std::unexpected(fmt::format("No client download for {}", version.id));
  return download_checked(url != nullptr ? *url : std::string(), jar,
                          sha1 != nullptr && !sha1->empty() ? std::optional<std::string>(*sha1) : std::nullopt,
                          never_cancel_install);
}

std::expected<InstalledVersion, std::string> install_client_version(const ClientInstallOptions& options,
                                                                    const ProgressContext& progress) {
  emit_stage("version-info");
  auto manifest = supervisor::http_get_json(fmt::format("{}/minecraft/v0/manifest.json", options.metaBaseUrl),
                                            never_cancel_install);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto vanilla_url = vanilla_record_url(*manifest, options.gameVersion);
  if (!vanilla_url) return std::unexpected(std::move(vanilla_url.error()));

  std::optional<LoaderBuild> build;
  if (options.loader != "vanilla") {
    auto chosen = choose_loader_build(options);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    build = std::move(*chosen);
  }
  const std::optional<std::string> build_id = build ? std::optional<std::string>(build->id) : std::nullopt;
  auto id = client_version_id(options.gameVersion, options.loader, build_id);
  if (!id) return std::unexpected(std::move(id.error()));

  emit_install_progress(json::Value{{"stage", "loader-resolved"},
                                    {"loaderVersionId", build_id ? json::Value(*build_id) : json::Value()}});
  write_standard_error_line(fmt::format("Installing Minecraft {}...", *id));

  if (build) repair_vanilla_record(options, *vanilla_url);
  std::optional<mc::VersionInfo> record = reusable_version_file(version_json_path(options.baseDir, *id));
  if (!record) {
    auto built = build_version_record(options, *vanilla_url, build);
    if (!built) return std::unexpected(std::move(built.error()));
    built->id = *id;
    if (auto written = write_installed_version_file(options.baseDir, *id, *built); !written) {
      return std::unexpected(std::move(written.error()));
    }
    record = std::move(*built);
  }

  auto java = resolve_client_java(options, record->extra, progress);
  if (!java) return std::unexpected(std::move(java.error()));

  emit_stage("client-jar");
  if (auto jar = download_client_jar(options, *record); !jar) return std::unexpected(std::move(jar.error()));

  // A library that does not arrive may still be made by the version's processors.
  const bool processors_follow = !client_processors(*record).empty();
  auto missing = install_client_libraries(
      options.baseDir, options.gameVersion, options.platform, record->libraries, *id, progress,
      processors_follow ? MissingLibraryRule::leave_to_processors : MissingLibraryRule::fail_install);
  if (!missing) return std::unexpected(std::move(missing.error()));

  if (auto assets = install_client_assets(options.baseDir, *record, progress); !assets) {
    return std::unexpected(std::move(assets.error()));
  }
  emit_stage("log-config");
  if (auto log_config = install_log_config(options.baseDir, *record); !log_config) {
    return std::unexpected(std::move(log_config.error()));
  }
  if (auto restored = restore_installer_extracts(options.baseDir, record->libraries); !restored) {
    return std::unexpected(std::move(restored.error()));
  }
  if (auto ran = run_loader_processors(options, *record, *java); !ran) {
    return std::unexpected(std::move(ran.error()));
  }
  for (const MissingLibrary& library : *missing) {
    std::error_code unreadable;
    if (!std::filesystem::exists(library.path, unreadable)) return std::unexpected(missing_library_message(library));
  }

  write_standard_error_line(fmt::format("Minecraft {} is installed.", *id));
  return InstalledVersion{*id, std::move(*record), build_id, std::move(*java)};
}

}  // namespace vantrel::game::minecraft_client
