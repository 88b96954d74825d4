#include "supervisor/fetcher/fetch_pipeline.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/engine/versions.hpp"
#include "core/unicode.hpp"
#include "supervisor/fetcher/digest.hpp"
#include "supervisor/fetcher/download_worker.hpp"
#include "supervisor/fetcher/fetch_conventions.hpp"
#include "supervisor/fetcher/game_downloader.hpp"
#include "supervisor/fetcher/install_records.hpp"
#include "supervisor/fetcher/small_file.hpp"
#include "supervisor/fetcher/steamcmd/update.hpp"
#include "supervisor/fetcher/tool_lines.hpp"
#include "supervisor/fetcher/vendor_installer.hpp"
#include "supervisor/fetcher/zip_unpack.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/http/url.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using core::engine::DownloadPlan;

constexpr std::string_view part_name = ".download.part";
// Beside the part file of an artifact: the address and digest of the file it is a part of.
constexpr std::string_view part_source_name = ".download.source";
constexpr std::size_t build_id_length = 12;
constexpr std::string_view stopped_message = "the download was stopped.";

void report(const FetchRequest& request, FetchProgress progress) {
  if (request.progress) request.progress(progress);
}

bool stop_requested(const FetchRequest& request) { return request.stop_check && request.stop_check(); }

std::string could_not_check(std::string_view failure) {
  return fmt::format("could not check for a newer version ({}); using the one installed", failure);
}

// The marker goes last: a folder whose files are not all in place never has one, so it
// is never taken for installed. A fetch asked to stop leaves no marker either, even when
// its files happen to be complete.
std::expected<void, std::string> mark_installed(const fs::path& folder, std::string_view build_id,
                                                const FetchRequest& request) {
  if (stop_requested(request)) return std::unexpected(std::string(stopped_message));
  return write_build_marker(folder, build_id);
}

std::string part_source_text(std::string_view url, std::string_view sha256) {
  return fmt::format("{}\n{}\n", url, core::unicode::to_ascii_lower(sha256));
}

// An artifact's part file resumes only the download it was begun for. One left by a
// download of another address or digest (an earlier version's) is thrown away, and the
// part file is marked with this download's before its first byte.
std::expected<void, std::string> claim_part_file(const fs::path& folder, std::string_view url,
                                                 std::string_view sha256) {
  const fs::path source = folder / part_source_name;
  const std::string wanted = part_source_text(url, sha256);
  auto recorded = read_whole_file(source.string());
  if (recorded && *recorded == wanted) return {};
  remove_file_quietly(folder / part_name);
  if (!write_file_atomically(source, wanted)) return std::unexpected(write_failure_message(folder));
  return {};
}

void remove_part_file(const fs::path& folder) {
  remove_file_quietly(folder / part_name);
  remove_file_quietly(folder / part_source_name);
}

// The file name a placed download keeps: the address's last segment when it is a plain
// name, else "server".
std::string placed_name(std::string_view url) {
  std::string_view last = url.substr(url.rfind('/') + 1);
  if (last.empty() || last == "." || last == ".." || last.find_first_of(":?\\") != std::string_view::npos) {
    return "server";
  }
  return std::string(last);
}

bool names_regular_file(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The sign-ins a game's downloader keeps are secrets: their folder is private to this
// user, also when an earlier version made it with wider permissions.
std::expected<void, std::string> create_credentials_folder(const fs::path& folder) {
  if (folder.has_parent_path()) {
    if (auto made = create_folder(folder.parent_path()); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    struct stat status {};
    if (errno != EEXIST || ::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        ::chmod(folder.c_str(), 0700) != 0) {
      return std::unexpected(write_failure_message(folder));
    }
  }
  return {};
}

// The downloader writes the credentials file with whatever mode it likes; after every run
// it is made readable by this user alone. A link in its place is left alone.
void tighten_credentials_file(const fs::path& file) {
  unique_fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat status {};
  if (fd && ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode)) (void)::fchmod(fd.get(), 0600);
}

FetchOutcome vendor_road(const DownloadPlan::Vendor& plan, const FetchRequest& request) {
  if (auto checked = core::engine::check_plain_version(plan.version); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  if (!plan.url.starts_with("https://")) {
    return std::unexpected(
        "this game's download address is not a secure (https) one, so Vantrel will not download from it.");
  }
  if (!http::origin_of(plan.url)) return std::unexpected("this game's download address is not one Vantrel can read.");
  auto record = read_download_record(plan.hashes_file);
  if (!record) return std::unexpected(std::move(record.error()));

  const fs::path folder = plan.folder;
  if (auto made = create_folder(folder); !made) return std::unexpected(std::move(made.error()));
  // A vendor download always starts from nothing: the bytes of an earlier attempt may
  // belong to a file the vendor has since replaced.
  const fs::path part = folder / part_name;
  remove_file_quietly(part);
  // What is unpacked here is run, and it is pinned by its digest the first time: every
  // redirect has to stay on https too.
  if (auto done = download_worker(plan.url, part, std::nullopt, std::nullopt, std::nullopt, request,
                                  http::SchemeRule::https_only);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (plan.size) {
    std::error_code error;
    std::uint64_t actual_size = fs::file_size(part, error);
    if (error) actual_size = 0;
    if (actual_size != *plan.size) {
      remove_file_quietly(part);
      return std::unexpected(fmt::format(
          "the download from {} was not the size this game's server should be, so Vantrel has not used it. Trying "
          "again usually fixes this.",
          download_host_label(plan.url)));
    }
  }
  report(request, fetch_progress::Status{"checking the download", "verify"});
  auto actual = file_sha256_hex(part);
  if (!actual) return std::unexpected(std::move(actual.error()));
  auto recorded = record->find(plan.version);
  if (recorded != record->end() && !digests_match(recorded->second, *actual)) {
    remove_file_quietly(part);
    return std::unexpected(fmt::format(
        "the file {} serves for version {} is not the one this computer downloaded for that version before. The "
        "vendor's file for that version changed, so Vantrel has not unpacked or run it.",
        download_host_label(plan.url), plan.version));
  }

  report(request, fetch_progress::Status{"unpacking", "extract"});
  // Without a marker an interrupted unpack leaves a folder the next plan fetches again.
  remove_file_quietly(folder / build_marker_name);
  auto unpacked = unpack_zip_archive(part, folder, plan.strip_components, request.stop_check);
  remove_file_quietly(part);
  if (!unpacked) return std::unexpected(std::move(unpacked.error()));

  if (recorded == record->end()) {
    record->emplace(plan.version, *actual);
    if (auto written = write_json_atomically(plan.hashes_file, *record); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  std::string build_id = fmt::format("v{}", plan.version);
  if (auto marked = mark_installed(folder, build_id, request); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return FetchedRuntime{plan.folder, std::move(build_id)};
}

FetchOutcome downloader_road(const DownloadPlan::Tool& plan, const FetchRequest& request) {
  const std::string game = game_name_of(plan.folder);
  const std::string tool_build = core::unicode::take_chars(plan.tool.sha256, build_id_length);
  const fs::path tool_dir = request.base_folder / "tools" / fmt::format("{}-{}", game, tool_build);
  if (read_build_marker(tool_dir) != tool_build) {
    report(request, fetch_progress::Status{"getting the game's downloader", "download"});
    auto fetched = fetch_artifact(tool_dir.string(), plan.tool.url, plan.tool.sha256, std::nullopt,
                                  plan.tool.extract == core::descriptor::ExtractKind::zip, 0, request);
    if (!fetched) return fetched;
  }
  const fs::path program = tool_dir / plan.tool.exe;
  if (!names_regular_file(program))
    return std::unexpected("the game's downloader did not contain the program it should.");
  if (auto runnable = make_server_runnable(program); !runnable) return std::unexpected(std::move(runnable.error()));

  const fs::path credentials_dir = request.base_folder / "credentials";
  if (auto made = create_credentials_folder(credentials_dir); !made) return std::unexpected(std::move(made.error()));
  // The downloader runs in its tool folder, so every path it is given is absolute.
  std::error_code ignored;
  const fs::path credentials = fs::absolute(credentials_dir / (game + ".json"), ignored);
  const fs::path folder = plan.folder;
  if (auto made = create_folder(folder); !made) return std::unexpected(std::move(made.error()));
  const fs::path archive = fs::absolute(folder / ".download.zip", ignored);

  std::optional<std::string> version;
  if (!plan.version_args.empty()) {
    auto lines = run_game_downloader(program, fill_command_template(plan.version_args, archive, credentials), tool_dir,
                                     plan.sign_in, request);
    tighten_credentials_file(credentials);
    if (!lines) {
      if (stop_requested(request) || !plan.installed) return std::unexpected(std::move(lines.error()));
      report(request, fetch_progress::Status{could_not_check(lines.error()), "download"});
      return FetchedRuntime{plan.folder, *plan.installed};
    }
    version = last_nonblank_line(*lines);
    if (version && plan.installed && *version == *plan.installed) return FetchedRuntime{plan.folder, *plan.installed};
  }

  remove_file_quietly(archive);
  auto ran = run_game_downloader(program, fill_command_template(plan.args, archive, credentials), tool_dir,
                                 plan.sign_in, request);
  tighten_credentials_file(credentials);
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (!names_regular_file(archive)) {
    return std::unexpected(
        "the game's downloader finished without leaving the game's files where Vantrel asked for them.");
  }
  std::string build_id;
  if (version) {
    build_id = *version;
  } else {
    auto digest = file_sha256_hex(archive);
    if (!digest) return std::unexpected(std::move(digest.error()));
    build_id = digest->substr(0, build_id_length);
  }
  report(request, fetch_progress::Status{"unpacking", "extract"});
  remove_file_quietly(folder / build_marker_name);
  if (auto unpacked = unpack_zip_archive(archive, folder, 0, request.stop_check); !unpacked) {
    return std::unexpected(std::move(unpacked.error()));
  }
  remove_file_quietly(archive);
  if (auto marked = mark_installed(folder, build_id, request); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return FetchedRuntime{plan.folder, std::move(build_id)};
}

FetchOutcome installer_road(const DownloadPlan::Bootstrap& plan, const FetchRequest& request) {
  if (!request.java_path) {
    return std::unexpected("this game's server installs itself on Java, and this app did not provide one.");
  }
  const core::descriptor::Bootstrap& installer = plan.installer;
  std::string version;
  if (plan.version) {
    if (auto checked = core::engine::check_vendor_version(*plan.version); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    version = *plan.version;
  } else {
    auto listed = fetch_small_file(installer.metadata_url, request);
    auto current = listed ? core::engine::current_vendor_version(core::unicode::to_valid_utf8(*listed))
                          : std::unexpected(std::move(listed.error()));
    if (!current) {
      if (stop_requested(request) || !plan.installed) return std::unexpected(std::move(current.error()));
      report(request, fetch_progress::Status{could_not_check(current.error()), "download"});
      return FetchedRuntime{plan.folder, *plan.installed};
    }
    version = std::move(*current);
  }
  if (plan.installed == version) return FetchedRuntime{plan.folder, *plan.installed};

  if (auto checked = core::engine::check_vendor_version(version); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  std::optional<std::string> reason;
  if (installer.artifact_url.find("{versionDigits}") != std::string::npos) {
    reason = fmt::format("uses {}, and an installer's address may only use {}", "{versionDigits}", "{version}");
  } else if (auto checked = core::engine::check_versioned_url(installer.artifact_url); !checked) {
    reason = std::move(checked.error());
  }
  if (reason) {
    return std::unexpected(fmt::format(
        "this game's installer address {}. The file is part of the app, so this is a bug in Vantrel rather than "
        "something you can fix.",
        *reason));
  }
  std::string address = installer.artifact_url;
  replace_all(address, "{version}", version);
  if (!address.starts_with("https://")) {
    return std::unexpected(
        "this game's installer address is not a secure (https) one, so Vantrel will not download from it.");
  }
  std::string installer_name = "installer.jar";
  if (std::string_view last = std::string_view(address).substr(address.rfind('/') + 1);
      last.ends_with(".jar") && last.find_first_of("#?\\") == std::string_view::npos) {
    installer_name = std::string(last);
  }
  auto record = read_download_record(plan.hashes_file);
  if (!record) return std::unexpected(std::move(record.error()));

  const fs::path folder = plan.folder;
  if (auto made = create_folder(folder); !made) return std::unexpected(std::move(made.error()));
  const fs::path stage = folder / ".vantrel-bootstrap";
  if (!remove_path_any(stage)) return std::unexpected(write_failure_message(stage));
  if (auto made = create_private_folder(stage); !made) return std::unexpected(std::move(made.error()));

  InstallerRun run{stage,
                   installer,
                   std::move(address),
                   version,
                   std::move(installer_name),
                   std::move(*record),
                   plan.hashes_file,
                   *request.java_path,
                   plan.sign_in,
                   plan.folder};
  FetchOutcome outcome = run_game_installer(run, request);
  (void)remove_path_any(stage);
  return outcome;
}

}  // namespace

std::string game_name_of(const std::string& runtime_dir) {
  std::string last;
  for (const fs::path& component : fs::path(runtime_dir)) {
    const std::string text = component.string();
    if (text.empty() || text == ".") continue;
    last = text;
  }
  if (last.empty() || last == ".." || last == "/") return "game";
  return core::unicode::to_valid_utf8(last);
}

FetchOutcome fetch_artifact(const std::string& folder_text, std::string_view url, std::string_view sha256,
                            std::optional<std::uint64_t> size, bool extract, std::uint32_t strip_components,
                            const FetchRequest& request) {
  const fs::path folder = folder_text;
  if (auto made = create_folder(folder); !made) return std::unexpected(std::move(made.error()));
  // Not removed first: an interrupted download of the same file resumes, and a complete
  // one of the known size is not fetched again.
  const fs::path part = folder / part_name;
  if (auto claimed = claim_part_file(folder, url, sha256); !claimed) return std::unexpected(std::move(claimed.error()));
  // The declared size is also the most the server may send. The download is hashed as
  // it is written, so the check below reads nothing again.
  Sha256Stream digest;
  if (auto done =
          download_worker(url, part, size, size, std::nullopt, request, http::SchemeRule::http_or_https, &digest);
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  report(request, fetch_progress::Status{"checking the download", "verify"});
  const std::string actual = digest.hex();
  if (!digests_match(sha256, actual)) {
    remove_part_file(folder);
    return std::unexpected(
        "the download did not arrive intact, so Vantrel has not used it. Trying again usually fixes this.");
  }
  // From the first byte written over the installed files until the marker, the folder
  // holds a mix of two builds and must not count as installed.
  remove_file_quietly(folder / build_marker_name);
  if (extract) {
    report(request, fetch_progress::Status{"unpacking", "extract"});
    if (auto unpacked = unpack_zip_archive(part, folder, strip_components, request.stop_check); !unpacked) {
      return std::unexpected(std::move(unpacked.error()));
    }
    remove_part_file(folder);
  } else {
    const fs::path placed = folder / placed_name(url);
    if (::rename(part.c_str(), placed.c_str()) != 0) return std::unexpected(write_failure_message(folder));
    remove_part_file(folder);
    if (auto runnable = make_server_runnable(placed); !runnable) return std::unexpected(std::move(runnable.error()));
  }
  std::string build_id = core::unicode::take_chars(sha256, build_id_length);
  if (auto marked = mark_installed(folder, build_id, request); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  return FetchedRuntime{folder_text, std::move(build_id)};
}

FetchOutcome fetch_game(const DownloadPlan& plan, const FetchRequest& request) {
  return std::visit(
      [&](const auto& road) -> FetchOutcome {
        using Road = std::decay_t<decltype(road)>;
        if constexpr (std::is_same_v<Road, DownloadPlan::Installed>) {
          return FetchedRuntime{road.folder, road.build};
        } else if constexpr (std::is_same_v<Road, DownloadPlan::Direct>) {
          return fetch_artifact(road.folder, road.url, road.sha256, road.size,
                                road.extract == core::descriptor::ExtractKind::zip, road.strip_components, request);
        } else if constexpr (std::is_same_v<Road, DownloadPlan::Steam>) {
          // steamcmd runs for this computer's own platform unless another is forced.
          std::optional<std::string> platform = road.platform_type;
          if (platform == "linux") platform.reset();
          return steamcmd_app_update(road.folder, road.app_id, road.build_id, road.nothing_installed, platform,
                                     request);
        } else if constexpr (std::is_same_v<Road, DownloadPlan::Vendor>) {
          return vendor_road(road, request);
        } else if constexpr (std::is_same_v<Road, DownloadPlan::Tool>) {
          return downloader_road(road, request);
        } else {
          return installer_road(road, request);
        }
      },
      plan.value);
}

}  // namespace vantrel::supervisor
