#include "game/minecraft/client/client_libraries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "core/json/lookup.hpp"
#include "core/json/parse.hpp"
#include "core/minecraft/classpath.hpp"
#include "core/minecraft/launch_arguments.hpp"
#include "core/minecraft/library_path.hpp"
#include "core/minecraft/release_time.hpp"
#include "core/minecraft/rule_evaluation.hpp"
#include "core/read_limits.hpp"
#include "core/unicode.hpp"
#include "game/minecraft/client/atomic_part_write.hpp"
#include "game/minecraft/client/checked_download.hpp"
#include "game/minecraft/client/client_zip.hpp"
#include "game/minecraft/client/install_output.hpp"
#include "game/minecraft/client/job_pool.hpp"
#include "game/minecraft/client/kept_file.hpp"
#include "game/minecraft/client/version_paths.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace mc = core::minecraft;
namespace json = core::json;

constexpr std::size_t kLibraryWorkers = 10;
constexpr std::string_view kNativesCutoff = "2022-04-20T14:37:07Z";

// The relative path of a natives classifier whose download names none: the library's own
// coordinate with the classifier in the fourth place, its extension kept.
std::string classifier_artifact_path(std::string_view name, std::string_view classifier) {
  std::string_view coordinate = name;
  std::string_view extension;
  if (const std::size_t at = name.rfind('@'); at != std::string_view::npos) {
    coordinate = name.substr(0, at);
    extension = name.substr(at);
  }
  std::string named;
  for (int part = 0; part < 3; ++part) {
    const std::size_t colon = coordinate.find(':');
    named.append(coordinate.substr(0, colon));
    named.push_back(':');
    coordinate = colon == std::string_view::npos ? std::string_view() : coordinate.substr(colon + 1);
  }
  return mc::library_artifact_path(fmt::format("{}{}{}", named, classifier, extension));
}

bool json_false(const json::OtherKeys& extra, std::string_view key) {
  auto found = extra.find(std::string(key));
  return found != extra.end() && found->second.get().is_boolean() && !found->second.get().get<bool>();
}

// The exclusions of a natives jar: the strings of "extract"."exclude" when that is an
// array, else everything under META-INF/.
std::vector<std::string> natives_exclusions(const json::OtherKeys& extra) {
  auto found = extra.find("extract");
  if (found != extra.end()) {
    if (const json::Value* exclude = json::find_array(found->second.get(), "exclude")) {
      std::vector<std::string> kept;
      for (const json::Value& item : *exclude) {
        if (item.is_string()) kept.push_back(item.get<std::string>());
      }
      return kept;
    }
  }
  return {"META-INF/"};
}

// An entry that names a place outside the folder it is unpacked into: from the root, or
// through a ".." part (a "\" counts as a separator, as archivers on other systems write it).
bool leaves_natives_folder(std::string_view name) {
  if (name.starts_with('/') || name.starts_with('\\')) return true;
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = name.find_first_of("/\\", from);
    if (name.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from) == "..") return true;
    if (end == std::string_view::npos) return false;
    from = end + 1;
  }
}

bool is_native_file_name(std::string_view name) {
  const std::string lower = core::unicode::to_ascii_lower(name);
  return lower.ends_with(".dll") || lower.ends_with(".so") || lower.ends_with(".dylib");
}

// Unpacks the native files of one natives jar into the natives folder, flat.
std::expected<void, std::string> unpack_natives(const std::filesystem::path& jar, const std::filesystem::path& natives,
                                                const std::vector<std::string>& exclusions) {
  std::error_code made;
  std::filesystem::create_directories(natives, made);
  if (made) return std::unexpected(fmt::format("{}: {}", natives.string(), made.message()));
  auto archive = open_zip_archive(jar);
  if (!archive) return std::unexpected(fmt::format("{}: {}", jar.string(), archive.error().message));
  const std::uint64_t count = zip_entry_count(*archive);
  for (std::uint64_t index = 0; index < count; ++index) {
    auto name = zip_entry_name(*archive, index);
    if (!name) return std::unexpected(name.error());
    // Only the last part of a name is used, but an archive that names such places was not
    // made to be unpacked here.
    if (leaves_natives_folder(*name)) {
      return std::unexpected(
          fmt::format("The natives archive {} holds a file outside its folder: {}", jar.string(), *name));
    }
    if (name->ends_with('/') || name->ends_with('\\')) continue;
    const bool excluded = std::any_of(exclusions.begin(), exclusions.end(),
                                      [&](const std::string& prefix) { return name->starts_with(prefix); });
    if (excluded || !is_native_file_name(*name)) continue;
    const std::size_t slash = name->rfind('/');
    const std::string last = slash == std::string::npos ? *name : name->substr(slash + 1);
    if (last.empty() || last == "." || last == "..") continue;
    auto bytes = read_zip_entry(*archive, index);
    if (!bytes) return std::unexpected(bytes.error());
    if (auto written = write_file_atomic_part(natives / last, *bytes); !written) return written;
  }
  return {};
}

// A natives library: its jar fetched on this thread when missing and its native files
// unpacked. Nothing happens when its classifier has no download.
std::expected<void, std::string> place_natives_library(const std::filesystem::path& base, const mc::Library& library,
                                                       const std::string& classifier_template,
                                                       const ClientPlatform& platform,
                                                       const std::filesystem::path& natives) {
  const std::string classifier =
      mc::substitute_placeholders(classifier_template, std::vector<mc::Placeholder>{{"arch", platform.arch_bits}});
  if (!library.downloads || !library.downloads->classifiers) return {};
  auto entry = library.downloads->classifiers->find(classifier);
  if (entry == library.downloads->classifiers->end()) return {};
  const mc::Download& download = entry->second;
  const std::string relative = download.path ? *download.path : classifier_artifact_path(library.name, classifier);
  auto jar = library_path_in_folder(base, relative);
  if (!jar) return std::unexpected(jar.error());
  if (!file_matches(ExpectedFile{*jar, download.size, download.sha1})) {
    auto fetched = download_checked(download.url, *jar, download.sha1, [] { return install_never_cancelled(); });
    if (!fetched) return fetched;
  }
  return unpack_natives(*jar, natives, natives_exclusions(library.extra));
}

std::expected<LibraryJob, std::string> artifact_job(const std::filesystem::path& base, const mc::Library& library,
                                                    const std::string& library_host) {
  const std::optional<mc::Download>& artifact =
      library.downloads ? library.downloads->artifact : std::optional<mc::Download>();
  const std::string relative = artifact && artifact->path ? *artifact->path : mc::library_artifact_path(library.name);
  auto destination = library_path_in_folder(base, relative);
  if (!destination) return std::unexpected(destination.error());
  LibraryJob job{library.name, "", std::move(*destination), std::nullopt};
  if (artifact && !artifact->url.empty()) {
    job.url = artifact->url;
  } else {
    auto own = library.extra.find("url");
    const bool own_base = own != library.extra.end() && own->second.get().is_string();
    job.url =
        (own_base ? own->second.get().get<std::string>() : library_host) + mc::library_artifact_path(library.name);
  }
  if (artifact) {
    job.sha1 = artifact->sha1;
    job.size = artifact->size;
  }
  return job;
}

// The jobs left once a repeated destination and every file already in place and intact are
// dropped; the first job for a destination stays.
std::vector<LibraryJob> library_jobs_to_run(std::vector<LibraryJob> jobs) {
  std::set<std::filesystem::path> seen;
  std::vector<LibraryJob> unique;
  std::vector<ExpectedFile> files;
  for (LibraryJob& job : jobs) {
    if (!seen.insert(job.path).second) continue;
    files.push_back(ExpectedFile{job.path, job.size, job.sha1.value_or("")});
    unique.push_back(std::move(job));
  }
  const std::vector<char> in_place = files_matching(files, kLibraryWorkers);
  std::vector<LibraryJob> kept;
  for (std::size_t i = 0; i < unique.size(); ++i) {
    if (in_place[i] == 0) kept.push_back(std::move(unique[i]));
  }
  return kept;
}

}  // namespace

std::string missing_library_message(const MissingLibrary& missing) {
  return fmt::format("A library could not be downloaded: {}: {}", missing.name, missing.error);
}

std::expected<std::vector<MissingLibrary>, std::string> install_client_libraries(
    const std::filesystem::path& base, std::string_view game_version, const ClientPlatform& platform,
    std::span<const mc::Library> libraries, std::string_view version_id, const ProgressContext& progress,
    MissingLibraryRule missing_rule) {
  const bool allow_base = released_since_natives_cutoff(base, game_version);
  const std::filesystem::path natives = base / "versions" / version_id / "natives";
  const std::string library_host = supervisor::minecraft_vendors().mojang_libraries;

  std::vector<LibraryJob> jobs;
  for (const mc::Library& library : libraries) {
    if (library.rules && !mc::rules_allow(*library.rules, platform, mc::LaunchFeatures{}, allow_base)) continue;
    if (json_false(library.extra, "downloadable")) continue;
    if (library.natives) {
      if (auto entry = library.natives->find(platform.os); entry != library.natives->end()) {
        if (auto placed = place_natives_library(base, library, entry->second, platform, natives); !placed) {
          return std::unexpected(placed.error());
        }
        continue;
      }
    }
    auto job = artifact_job(base, library, library_host);
    if (!job) return std::unexpected(job.error());
    jobs.push_back(std::move(*job));
  }
  jobs = library_jobs_to_run(std::move(jobs));

  if (jobs.empty()) {
    emit_download_progress("libraries", 0, 0);
    return std::vector<MissingLibrary>{};
  }

  // A library that does not arrive does not stop the others: all of them are reported.
  const auto failed = run_job_pool(
      jobs.size(), std::min(jobs.size(), kLibraryWorkers), "client-libs", JobFailure::carries_on,
      [&jobs](std::size_t index, const std::function<bool()>& cancel) -> std::optional<std::string> {
        const LibraryJob& job = jobs[index];
        auto fetched = download_checked(job.url, job.path, job.sha1, cancel);
        if (!fetched) return std::move(fetched.error());
        return std::nullopt;
      },
      JobReport{"Downloading", "libraries", progress, [] { return install_never_cancelled(); }});

  std::vector<MissingLibrary> failures;
  for (const auto& [index, error] : failed)
    failures.push_back(MissingLibrary{jobs[index].name, jobs[index].path, error});
  if (failures.empty()) return failures;
  if (missing_rule == MissingLibraryRule::leave_to_processors) {
    for (const MissingLibrary& missing : failures) {
      write_standard_error_line(fmt::format("A library could not be downloaded (Forge may make it later): {}: {}",
                                            missing.name, missing.error));
    }
    return failures;
  }
  for (std::size_t i = 1; i < failures.size(); ++i) write_standard_error_line(missing_library_message(failures[i]));
  return std::unexpected(missing_library_message(failures.front()));
}

std::expected<std::filesystem::path, std::string> library_path_in_folder(const std::filesystem::path& base,
                                                                         std::string_view relative) {
  std::string text(relative);
  std::replace(text.begin(), text.end(), '\\', '/');
  auto refuse = [&] {
    return std::unexpected(fmt::format("A library's path would leave the libraries folder: {}", relative));
  };
  if (text.empty() || text.front() == '/') return refuse();
  std::vector<std::string_view> parts;
  std::string_view rest(text);
  bool first = true;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") return refuse();
    if (part == "." && first) return refuse();
    if (!part.empty() && part != ".") parts.push_back(part);
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return refuse();
  std::filesystem::path path = base / "libraries";
  for (std::string_view part : parts) path /= part;
  return path;
}

bool released_since_natives_cutoff(const std::filesystem::path& base, std::string_view game_version) {
  auto text = supervisor::read_file_within(version_json_path(base, game_version).string(), core::kVersionDocumentLimit);
  if (!text) return true;
  auto value = json::parse_value(*text, json::ParseOptions{.max_depth = 512});
  if (!value) return true;
  const std::string* released = json::find_string(*value, "releaseTime");
  if (released == nullptr) return true;
  const auto release = mc::parse_release_time(*released);
  const auto cutoff = mc::parse_release_time(kNativesCutoff);
  return !(release && cutoff && *release < *cutoff);
}

}  // namespace vantrel::game::minecraft_client
