#include "game/minecraft/client/forge_installer_jar.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/json/parse.hpp"
#include "core/minecraft/library_path.hpp"
#include "core/minecraft/server_jar_names.hpp"
#include "core/read_limits.hpp"
#include "core/zip/entry.hpp"
#include "game/minecraft/client/atomic_part_write.hpp"
#include "game/minecraft/client/checked_download.hpp"
#include "game/minecraft/client/client_libraries.hpp"
#include "game/minecraft/client/install_options.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "supervisor/fetcher/digest.hpp"
#include "supervisor/minecraft_fetch/download_to_file.hpp"
#include "supervisor/minecraft_fetch/http_get.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"

namespace vantrel::game::minecraft_client {
namespace {

// The first white-space-separated word of a published digest file.
std::string_view first_word_of(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return text.substr(0, text.find_first_of(kSpace));
}

std::string_view without_leading_slashes(std::string_view name) {
  while (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

std::expected<std::uint64_t, std::string> installer_entry_index(const ZipArchive& archive, std::string_view name,
                                                                std::string_view forge_version) {
  const std::optional<std::uint64_t> index = find_zip_entry(archive, without_leading_slashes(name));
  if (!index) return std::unexpected(fmt::format("Forge's installer {} is missing {}", forge_version, name));
  return *index;
}

}  // namespace

std::expected<ForgeInstaller, std::string> download_forge_installer(const std::filesystem::path& base,
                                                                    std::string_view forge_version) {
  // The version names the installer's file here and its address: one plain name only.
  if (!core::minecraft::is_safe_mod_file_name(forge_version)) {
    return std::unexpected(
        fmt::format("Forge's version list names a build this launcher will not use: {}", forge_version));
  }
  const supervisor::VendorService forge = supervisor::minecraft_vendors().forge;
  const std::string url =
      fmt::format("{}/net/minecraftforge/forge/{}/forge-{}-installer.jar", forge.address, forge_version, forge_version);
  const auto never = [] { return install_never_cancelled(); };

  auto published = supervisor::http_get_text_unless_missing(url + ".sha1", never, forge.download_hosts);
  if (!published) return std::unexpected(std::move(published.error()));
  std::optional<std::string> sha1;
  if (*published) {
    sha1 = supervisor::lower_hex_digest(first_word_of(**published), 40);
    if (!sha1) {
      return std::unexpected(
          fmt::format("The checksum published for Forge's installer {} cannot be read.", forge_version));
    }
  }

  const std::filesystem::path target =
      base / ".vantrel-forge" / fmt::format("forge-{}-installer-{}.jar", forge_version, ::getpid());
  if (sha1) {
    if (auto fetched = download_checked(url, target, sha1, never); !fetched) return std::unexpected(fetched.error());
  } else {
    write_standard_error_line(
        fmt::format("Forge's installer {} has no checksum; continuing unverified.", forge_version));
    std::error_code made;
    std::filesystem::create_directories(target.parent_path(), made);
    if (made) return std::unexpected(fmt::format("{}: {}", target.parent_path().string(), made.message()));
    auto fetched = supervisor::http_download_to_file(url, target, std::nullopt, never, forge.download_hosts);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
  }

  auto archive = open_zip_archive(target);
  if (!archive) {
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
    return std::unexpected(
        fmt::format("Forge's installer {} is not a valid archive: {}", forge_version, archive.error().message));
  }
  return ForgeInstaller{target, std::move(*archive)};
}

std::expected<std::string, std::string> read_installer_entry(const ZipArchive& archive, std::string_view name,
                                                             std::string_view forge_version) {
  auto index = installer_entry_index(archive, name, forge_version);
  if (!index) return std::unexpected(std::move(index.error()));
  return read_zip_entry(archive, *index);
}

std::expected<core::json::Value, std::string> read_installer_json(const ZipArchive& archive, std::string_view name,
                                                                  std::string_view forge_version) {
  auto index = installer_entry_index(archive, name, forge_version);
  if (!index) return std::unexpected(std::move(index.error()));
  auto bytes = core::read_zip_entry(archive.get(), *index, core::kVersionDocumentLimit);
  if (!bytes && bytes.error().kind == core::ZipEntryError::Kind::too_large) {
    return std::unexpected(core::too_large_to_read_text(
        fmt::format("The {} in Forge's installer {}", without_leading_slashes(name), forge_version),
        core::kVersionDocumentLimit));
  }
  if (!bytes) return std::unexpected(std::move(bytes.error().text));
  auto value = core::json::parse_value(*bytes);
  if (!value) {
    return std::unexpected(fmt::format("Forge's installer {}: {}: {}", forge_version, name, value.error().text()));
  }
  return std::move(*value);
}

std::expected<void, std::string> write_installer_library(const std::filesystem::path& base, const ZipArchive& archive,
                                                         std::string_view coordinate, std::string_view entry,
                                                         std::string_view forge_version) {
  auto path = library_path_in_folder(base, core::minecraft::library_artifact_path(coordinate));
  if (!path) return std::unexpected(std::move(path.error()));
  std::error_code made;
  std::filesystem::create_directories(path->parent_path(), made);
  if (made) return std::unexpected(fmt::format("{}: {}", path->parent_path().string(), made.message()));
  auto bytes = read_installer_entry(archive, entry, forge_version);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_file_atomic_part(*path, *bytes);
}

}  // namespace vantrel::game::minecraft_client
