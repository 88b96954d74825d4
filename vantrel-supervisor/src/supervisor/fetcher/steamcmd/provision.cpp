#include "supervisor/fetcher/steamcmd/provision.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <vector>

#include "core/text/vdf.hpp"
#include "core/unicode.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/fetcher/digest.hpp"
#include "supervisor/fetcher/download_worker.hpp"
#include "supervisor/fetcher/fetch_conventions.hpp"
#include "supervisor/fetcher/install_records.hpp"
#include "supervisor/fetcher/steamcmd/manifest.hpp"
#include "supervisor/fetcher/steamcmd/tarball.hpp"
#include "supervisor/fetcher/zip_unpack.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/regular_file.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/http/url.hpp"
#include "supervisor/threads/process_setting.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPhase = "steamcmd";
constexpr std::string_view kManifestName = "steam_cmd_linux";
constexpr std::uint64_t kManifestLimit = 1024 * 1024;
constexpr std::string_view kStopped = "the download was stopped.";
constexpr std::string_view kBroken = "Steam's downloader did not arrive in one piece.";
constexpr std::string_view kBrokenRetry =
    "Steam's downloader did not arrive in one piece. Trying again usually fixes this.";

ProcessSetting<SteamcmdSettings>& steamcmd_setting() {
  static ProcessSetting<SteamcmdSettings> setting;
  return setting;
}

void report(const FetchRequest& request, std::string message) {
  if (request.progress) request.progress(fetch_progress::Status{std::move(message), kPhase});
}

bool stopped(const FetchRequest& request) { return request.stop_check && request.stop_check(); }

bool exists_following_links(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// A name no other run of this or another process uses at the same moment.
std::string unique_suffix() {
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{}-{}", ::getpid(), nanos.count());
}

void remove_tree_quietly(const fs::path& path) { (void)remove_path_any(path); }

std::unexpected<std::string> failure(std::string_view message) { return std::unexpected(std::string(message)); }

// Moves what the staging folder holds into the folder, `last` after everything else: its
// presence then says the unpack finished.
std::expected<void, std::string> move_into_place(const fs::path& staging, const fs::path& folder,
                                                 const fs::path& last) {
  std::vector<fs::path> entries;
  std::error_code error;
  for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() != last) entries.push_back(it->path().filename());
  }
  if (error) return std::unexpected(fmt::format("Vantrel could not read {}.", staging.string()));
  entries.push_back(last);
  for (const fs::path& name : entries) {
    if (!remove_path_any(folder / name)) return std::unexpected(write_failure_message(folder / name));
    std::error_code moved;
    fs::rename(staging / name, folder / name, moved);
    if (moved) return std::unexpected(write_failure_message(folder / name));
  }
  return {};
}

// The native steamcmd in "steamcmd" below the base folder.
std::expected<fs::path, std::string> native_steamcmd(const FetchRequest& request, const SteamcmdSettings& settings) {
  bool has_loader = false;
  for (const std::string& loader : settings.loader_paths) has_loader = has_loader || exists_following_links(loader);
  if (!has_loader) {
    return failure(
        "Steam's downloader needs this computer's 32-bit system libraries, and they are not installed. Install them, "
        "then try again: on Ubuntu or Debian `sudo apt install lib32gcc-s1`, on Fedora `sudo dnf install glibc.i686 "
        "libstdc++.i686`, on Arch `sudo pacman -S lib32-gcc-libs` (with the multilib repository enabled).");
  }
  const fs::path folder = request.base_folder / "steamcmd";
  const fs::path program = folder / "steamcmd.sh";
  if (exists_following_links(program)) return program;

  report(request, "getting Steam's downloader");
  if (auto made = create_folder(folder); !made) return std::unexpected(made.error());
  // What is downloaded here is run: it comes only over https, from the tarball's own
  // site, and no larger than a tarball can be.
  const std::string& address = settings.tarball_address;
  if (!address.starts_with("https://")) {
    return failure("Steam's downloader address is not a secure (https) one, so Vantrel will not download from it.");
  }
  const fs::path tarball = folder / "steamcmd_linux.tar.gz";
  remove_file_quietly(tarball);
  if (auto downloaded = download_worker(address, tarball, std::nullopt, settings.tarball_limit, address, request);
      !downloaded) {
    return std::unexpected(downloaded.error());
  }

  // Unpacked aside and moved in with steamcmd.sh last, so an unpack cut short never
  // leaves a steamcmd.sh that later runs would trust.
  const fs::path staging = folder / fmt::format(".unpack-{}", unique_suffix());
  if (auto made = create_folder(staging); !made) {
    remove_file_quietly(tarball);
    return std::unexpected(made.error());
  }
  auto unpacked = unpack_steamcmd_tarball(tarball, staging);
  remove_file_quietly(tarball);
  if (!unpacked) {
    remove_tree_quietly(staging);
    return std::unexpected(unpacked.error());
  }
  if (!exists_following_links(staging / "steamcmd.sh")) {
    remove_tree_quietly(staging);
    return failure(kBroken);
  }
  auto placed = move_into_place(staging, folder, "steamcmd.sh");
  remove_tree_quietly(staging);
  if (!placed) return std::unexpected(placed.error());
  return program;
}

struct InstalledCopy {
  std::string version;
  fs::path program;
};

std::optional<InstalledCopy> installed_copy(const fs::path& folder) {
  auto marker = read_whole_file((folder / steamcmd_version_marker).string());
  if (!marker) return std::nullopt;
  const std::string version(core::unicode::trim_white_space(*marker));
  const std::string name = "v" + version;
  if (version.empty() || !core::vdf::is_plain_file_name(name) || !steamcmd_layout_complete(folder / name)) {
    return std::nullopt;
  }
  return InstalledCopy{version, folder / name / "steamcmd.sh"};
}

struct ServedManifest {
  SteamcmdManifest manifest;
  std::size_t host = 0;  // index of the base that served it
};

// The first usable manifest, trying the hosts in order; none when no host gave one (or
// the stop check ended the search, which `was_stopped` tells).
std::optional<ServedManifest> fetch_manifest(const fs::path& folder, const SteamcmdSettings& settings,
                                             const FetchRequest& request, bool& was_stopped) {
  fs::path part = folder / kManifestName;
  part += ".part";
  for (std::size_t host = 0; host < settings.manifest_bases.size(); ++host) {
    if (stopped(request)) {
      was_stopped = true;
      break;
    }
    remove_file_quietly(part);
    const std::string address = settings.manifest_bases[host] + std::string(kManifestName);
    if (!http::origin_of(address)) continue;
    if (!download_worker(address, part, std::nullopt, kManifestLimit, address, request)) continue;
    auto text = read_whole_file(part.string());
    if (!text) continue;
    auto manifest = read_steamcmd_manifest(*text);
    if (!manifest) continue;
    remove_file_quietly(part);
    return ServedManifest{std::move(*manifest), host};
  }
  remove_file_quietly(part);
  return std::nullopt;
}

// Fetches one package into the staging folder, from the host that served the manifest
// first, then the ones after it, then the ones before it.
std::expected<fs::path, std::string> fetch_package(const SteamcmdPackage& package, std::size_t first_host,
                                                   const fs::path& staging, const SteamcmdSettings& settings,
                                                   const FetchRequest& request) {
  const fs::path target = staging / package.file;
  const std::size_t hosts = settings.manifest_bases.size();
  for (std::size_t step = 0; step < hosts; ++step) {
    if (stopped(request)) return failure(kStopped);
    const std::string address = settings.manifest_bases[(first_host + step) % hosts] + package.file;
    if (!http::origin_of(address)) continue;
    if (download_worker(address, target, package.size, package.size, address, request)) {
      std::error_code error;
      const std::uintmax_t size = fs::file_size(target, error);
      auto digest = file_sha256_hex(target);
      if (!error && size == package.size && digest && digests_match(package.sha2, *digest)) return target;
    }
    remove_file_quietly(target);
  }
  return failure(kBrokenRetry);
}

std::expected<void, std::string> assemble(const SteamcmdManifest& manifest, std::size_t first_host,
                                          const fs::path& staging, const SteamcmdSettings& settings,
                                          const FetchRequest& request) {
  for (const SteamcmdPackage& package : manifest.packages) {
    auto fetched = fetch_package(package, first_host, staging, settings, request);
    if (!fetched) return std::unexpected(fetched.error());
    if (auto unpacked = unpack_zip_archive(*fetched, staging, 0, request.stop_check); !unpacked) return unpacked;
    remove_file_quietly(*fetched);
  }
  for (const fs::path& program : {staging / "steamcmd.sh", staging / "linux64" / "steamcmd"}) {
    if (!is_plain_file_at(program)) return failure(kBroken);
  }
  for (const fs::path& program : {staging / "steamcmd.sh", staging / "linux64" / "steamcmd"}) {
    if (!make_server_runnable(program)) return std::unexpected(write_failure_message(program));
  }
  const fs::path config = staging / "steam.cfg";
  if (!write_whole_file(config, steamcmd_config_text)) return std::unexpected(write_failure_message(config));
  return {};
}

}  // namespace

SteamcmdSettings steamcmd_settings() { return steamcmd_setting().get(); }

void set_steamcmd_settings(SteamcmdSettings settings) { steamcmd_setting().set(std::move(settings)); }

bool steamcmd_layout_complete(const fs::path& versioned_folder) {
  return is_plain_file_at(versioned_folder / "steamcmd.sh") &&
         is_plain_file_at(versioned_folder / "linux64" / "steamcmd") &&
         is_plain_file_at(versioned_folder / "steam.cfg");
}

std::expected<fs::path, std::string> locate_steamcmd(const FetchRequest& request) {
  if (const char* named = std::getenv(std::string(steamcmd_variable).c_str())) {
    if (!exists_following_links(named)) {
      return std::unexpected(fmt::format("{} names a program that is not there.", steamcmd_variable));
    }
    return fs::path(named);
  }
  if (request.under_translation) return get_steamcmd(request);
  return native_steamcmd(request, steamcmd_settings());
}

std::expected<fs::path, std::string> get_steamcmd(const FetchRequest& request) {
  const SteamcmdSettings settings = steamcmd_settings();
  const fs::path folder = request.base_folder / "steamcmd64";
  if (auto made = create_folder(folder); !made) return std::unexpected(made.error());

  std::optional<InstalledCopy> installed = installed_copy(folder);
  bool was_stopped = false;
  std::optional<ServedManifest> served = fetch_manifest(folder, settings, request, was_stopped);
  if (!served) {
    if (installed) return installed->program;
    return failure(was_stopped
                       ? kStopped
                       : "Steam's download servers could not be reached. Check your connection, then try again.");
  }
  const std::string& version = served->manifest.version;
  if (installed && !steamcmd_version_is_newer(version, installed->version)) return installed->program;

  const fs::path target = folder / ("v" + version);
  if (!steamcmd_layout_complete(target)) {
    report(request, "getting Steam's downloader");
    const fs::path staging = folder / fmt::format(".staging-{}", unique_suffix());
    std::error_code made;
    if (!fs::create_directory(staging, made) || made) return std::unexpected(write_failure_message(staging));
    if (auto assembled = assemble(served->manifest, served->host, staging, settings, request); !assembled) {
      remove_tree_quietly(staging);
      return std::unexpected(assembled.error());
    }
    std::error_code moved;
    fs::rename(staging, target, moved);
    if (moved) {
      remove_tree_quietly(staging);
      // Another run may have put the same version in place first.
      if (!steamcmd_layout_complete(target)) return std::unexpected(write_failure_message(target));
    }
  }

  const fs::path marker = folder / steamcmd_version_marker;
  const fs::path temporary = folder / fmt::format(".{}.{}", steamcmd_version_marker, ::getpid());
  std::error_code renamed;
  if (!write_whole_file(temporary, version)) return std::unexpected(write_failure_message(marker));
  fs::rename(temporary, marker, renamed);
  if (renamed) {
    remove_file_quietly(temporary);
    return std::unexpected(write_failure_message(marker));
  }
  return target / "steamcmd.sh";
}

}  // namespace vantrel::supervisor
