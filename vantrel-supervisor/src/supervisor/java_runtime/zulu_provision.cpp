#include "supervisor/java_runtime/zulu_provision.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "supervisor/children/command.hpp"
#include "supervisor/fetcher/digest.hpp"
#include "supervisor/java_runtime/java_home.hpp"
#include "supervisor/java_runtime/zip_extract_all.hpp"
#include "supervisor/minecraft_fetch/download_to_file.hpp"
#include "supervisor/minecraft_fetch/http_get.hpp"
#include "supervisor/threads/process_setting.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

// A details fetch already retries within itself; the whole fetch is asked once more
// before a build is refused for want of its digest.
constexpr int kDetailsFetches = 2;

ProcessSetting<ZuluSettings>& zulu_setting() {
  static ProcessSetting<ZuluSettings> setting;
  return setting;
}

std::optional<std::string> text_member(const core::json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

ZuluSettings zulu_settings() { return zulu_setting().get(); }

void set_zulu_settings(ZuluSettings settings) { zulu_setting().set(std::move(settings)); }

std::string zulu_packages_query(std::string_view packages_address, std::uint32_t major, bool jdk) {
  return fmt::format(
      "{}?arch={}&java_version={}&os={}&archive_type=zip&javafx_bundled=false&java_package_type={}&page_size=1",
      packages_address, "x64", major, "linux", jdk ? "jdk" : "jre");
}

std::expected<core::json::Value, std::string> zulu_package_details(std::string_view packages_address,
                                                                   std::string_view package_id,
                                                                   const std::function<bool()>& stop_check) {
  return http_get_json(fmt::format("{}/{}", packages_address, package_id), stop_check);
}

std::optional<std::string> zulu_expected_sha256(const core::json::Value& details) {
  if (!details.is_object()) return std::nullopt;
  std::optional<std::string> hash = text_member(details, "sha256_hash");
  if (!hash) return std::nullopt;
  return lower_hex_digest(*hash, 64);
}

std::expected<fs::path, std::string> provision_zulu_java(const fs::path& root, const fs::path& version_folder,
                                                         std::uint32_t major, bool jdk,
                                                         const std::function<bool()>& stop_check) {
  const std::string packages = zulu_settings().packages_address;
  auto listing = http_get_json(zulu_packages_query(packages, major, jdk), stop_check);
  if (!listing) return std::unexpected(listing.error());
  if (!listing->is_array() || listing->empty()) {
    return std::unexpected(fmt::format("There is no Java {} for this computer ({} {}).", major, "linux", "x64"));
  }
  const core::json::Value& package = listing->front();
  std::optional<std::string> address = package.is_object() ? text_member(package, "download_url") : std::nullopt;
  if (!address) return std::unexpected("Azul's answer names no download.");
  std::optional<std::string> name = text_member(package, "name");
  if (!name) return std::unexpected("Azul's answer names no file.");
  if (name->find('/') != std::string::npos || name->find('\\') != std::string::npos || name->starts_with('.')) {
    return std::unexpected("Azul's answer names a file Vantrel will not write.");
  }

  // The Java is run for servers, installers and builds: without the digest Azul
  // publishes for it, it is not installed at all.
  std::optional<std::string> digest;
  if (std::optional<std::string> id = text_member(package, "package_uuid")) {
    for (int fetch = 0; fetch < kDetailsFetches && !digest; ++fetch) {
      if (fetch > 0 && stop_check && stop_check()) break;
      if (auto details = zulu_package_details(packages, *id, stop_check)) digest = zulu_expected_sha256(*details);
    }
  }
  if (!digest) {
    return std::unexpected(fmt::format(
        "Azul did not give a checksum for the Java {} download, so Vantrel has not installed it. Trying again "
        "usually fixes this.",
        major));
  }

  const fs::path archive = root / *name;
  if (auto downloaded =
          http_download_to_file(*address, archive, ExpectedDigest{*digest, DigestKind::sha256}, stop_check);
      !downloaded) {
    return std::unexpected(downloaded.error());
  }

  fs::path staging = version_folder;
  staging += ".extracting";
  remove_quietly(staging);
  auto extracted = zip_extract_all(archive, staging);
  {
    std::error_code ignored;
    fs::remove(archive, ignored);
  }
  if (!extracted) {
    remove_quietly(staging);
    return std::unexpected(
        fmt::format("The Java {} download was damaged ({}). Start the server again to download it again.", major,
                    extracted.error()));
  }

  remove_quietly(version_folder);
  std::error_code moved;
  fs::rename(staging, version_folder, moved);
  if (moved) {
    remove_quietly(staging);
    return std::unexpected(
        fmt::format("The Java {} runtime could not be put in place: {}", major, os_error_text(moved.value())));
  }

  std::optional<fs::path> java = find_java_home(version_folder, major);
  if (!java) return std::unexpected(fmt::format("The Java {} download has no java program in it.", major));
  fix_java_modes(*java);
  if (java_version_probe(*java) != major) {
    return std::unexpected(fmt::format("The downloaded Java {} does not run on this computer.", major));
  }
  return *java;
}

}  // namespace vantrel::supervisor
