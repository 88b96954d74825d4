#include "game/minecraft/client/client_mod_compat.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <set>
#include <system_error>

#include "core/json/lookup.hpp"
#include "core/json/parse.hpp"
#include "core/minecraft/modjar.hpp"
#include "core/minecraft/mods/modrinth_address.hpp"
#include "core/minecraft/mods/modrinth_hosts.hpp"
#include "core/minecraft/mods/modrinth_version.hpp"
#include "core/text/percent_encode.hpp"
#include "game/minecraft/client/checked_download.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/minecraft_fetch/http_get.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"

namespace vantrel::game::minecraft_client {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

using CompatConflicts = std::vector<std::pair<std::size_t, std::size_t>>;

struct ModrinthFileVersion {
  std::string project;
  std::string version;
};

// The project and version a Modrinth file address names: the file host (a port
// may follow it) and "/data/{project}/versions/{version}/" and more.
std::optional<ModrinthFileVersion> modrinth_file_version(std::string_view url) {
  const std::string_view host = core::minecraft::modrinth_file_host;
  for (std::size_t at = url.find(host); at != std::string_view::npos; at = url.find(host, at + 1)) {
    std::string_view rest = url.substr(at + host.size());
    if (rest.starts_with(':')) {
      std::size_t digits = 1;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      rest.remove_prefix(digits);
    }
    if (!rest.starts_with("/data/")) continue;
    rest.remove_prefix(std::string_view("/data/").size());
    std::vector<std::string_view> pieces;
    for (std::size_t start = 0;;) {
      const std::size_t slash = rest.find('/', start);
      pieces.push_back(rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (pieces.size() < 4 || pieces[0].empty() || pieces[1] != "versions" || pieces[2].empty()) return std::nullopt;
    return ModrinthFileVersion{std::string(pieces[0]), std::string(pieces[2])};
  }
  return std::nullopt;
}

std::vector<FabricModEntry> compat_infos(const std::vector<InstalledFabricMod> &working) {
  std::vector<FabricModEntry> infos;
  infos.reserve(working.size());
  for (const InstalledFabricMod &mod : working) infos.push_back(mod.info);
  return infos;
}

bool compat_file_name_ok(std::string_view name) {
  return !name.empty() && name.front() != '.' && name.find_first_of("/\\") == std::string_view::npos;
}

void remove_ignoring_failure(const fs::path &path) {
  std::error_code ignored;
  (void)fs::remove(path, ignored);
}

struct CompatPass {
  const fs::path &instance;
  std::string_view loader;
  std::string_view minecraft_version;
  const ProgressContext &progress;
  std::vector<InstalledFabricMod> working;
  int budget = kModCompatBudget;

  // Modrinth's versions of the project that suit this client, newest first.
  std::vector<Value> suitable_versions(const std::string &project) const {
    const std::string address = fmt::format("{}/project/{}/version", supervisor::minecraft_vendors().modrinth_api,
                                            core::url_component(project));
    auto answer = supervisor::http_get_json(address, [] { return install_never_cancelled(); });
    std::vector<Value> all;
    if (answer && answer->is_array()) all = answer->get<std::vector<Value>>();
    std::vector<Value> matching;
    std::size_t position = 0;
    while (const Value *version = core::minecraft::modrinth_version_matches(all, position, loader, minecraft_version)) {
      matching.push_back(*version);
    }
    std::stable_sort(matching.begin(), matching.end(), core::minecraft::compare_by_date_published);
    return matching;
  }

  // One candidate version; true when it replaced entry i.
  bool try_candidate(std::size_t i, const Value &candidate) {
    const Value *files = core::json::find_array(candidate, "files");
    if (files == nullptr || files->empty()) return false;
    const Value *chosen = &files->front();
    for (const Value &file : *files) {
      const Value *primary = core::json::find_member(file, "primary");
      if (primary != nullptr && primary->is_boolean() && primary->get<bool>()) {
        chosen = &file;
        break;
      }
    }
    if (!chosen->is_object()) return false;
    const std::string *url = core::json::find_string(*chosen, "url");
    const std::string *filename = core::json::find_string(*chosen, "filename");
    if (url == nullptr || url->empty() || filename == nullptr || !compat_file_name_ok(*filename)) return false;
    std::optional<std::string> sha1;
    if (const Value *hashes = core::json::find_object(*chosen, "hashes")) {
      if (const std::string *digest = core::json::find_string(*hashes, "sha1"); digest && !digest->empty())
        sha1 = *digest;
    }

    const fs::path candidate_path = instance / kModCandidatesFolder / *filename;
    if (!download_checked(*url, candidate_path, sha1, [] { return install_never_cancelled(); })) {
      remove_ignoring_failure(candidate_path);
      return false;
    }
    auto bytes = supervisor::read_whole_file(candidate_path.string());
    std::optional<FabricModEntry> info = bytes ? read_fabric_mod_json(*bytes) : std::nullopt;
    if (!info || !core::minecraft::check_fabric_compat(compat_infos(working), i, *info)) {
      remove_ignoring_failure(candidate_path);
      return false;
    }

    // The candidate goes in first and the old jar only then, so a failed move
    // never leaves the mod without a jar.
    const fs::path mods = instance / "mods";
    const std::string old_filename = working[i].file.filename;
    std::error_code error;
    fs::rename(candidate_path, mods / *filename, error);
    if (error) {
      remove_ignoring_failure(candidate_path);
      return false;
    }
    if (old_filename != *filename) remove_ignoring_failure(mods / old_filename);

    const ModFile replacement{.url = *url, .filename = *filename, .sha1 = sha1, .pinned = false};
    record_mod_substitution(instance, working[i].requestedUrl, old_filename, replacement);
    progress(fmt::format("{} {} breaks another mod; rolled back to {}.", working[i].info.id, working[i].info.version,
                         info->version));
    working[i] = InstalledFabricMod{std::move(*info), replacement, working[i].requestedUrl};
    return true;
  }

  // Rolls entry i back to an older release; false when nothing suitable was
  // accepted.
  bool attempt(std::size_t i) {
    if (working[i].file.pinned) return false;
    const auto named = modrinth_file_version(working[i].file.url);
    if (!named) return false;
    const std::vector<Value> versions = suitable_versions(named->project);
    auto installed = std::find_if(versions.begin(), versions.end(), [&](const Value &version) {
      const std::string *id = core::json::find_string(version, "id");
      return id != nullptr && *id == named->version;
    });
    if (installed == versions.end()) return false;
    std::vector<const Value *> candidates;
    for (auto it = std::next(installed); it != versions.end() && candidates.size() < kModCompatCandidatesPerMod; ++it) {
      const Value *type = core::json::find_member(*it, "version_type");
      if (type != nullptr && core::json::is_string_equal(*type, "release")) candidates.push_back(&*it);
    }
    for (const Value *candidate : candidates) {
      if (budget == 0) return false;
      --budget;
      if (try_candidate(i, *candidate)) return true;
    }
    return false;
  }
};

}  // namespace

std::optional<FabricModEntry> read_fabric_mod_json(std::string_view jar_bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t *source = zip_source_buffer_create(jar_bytes.data(), jar_bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return std::nullopt;
  }
  ::zip *archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return std::nullopt;
  }
  std::unique_ptr<::zip, decltype(&zip_discard)> owned(archive, &zip_discard);
  // Metadata past its cap is not read: the jar is then no Fabric mod here.
  auto text = core::minecraft::read_jar_entry_text(archive, "fabric.mod.json");
  if (!text || !*text) return std::nullopt;
  auto value = core::json::parse_value(**text);
  if (!value) return std::nullopt;
  const std::string *id = core::json::find_string(*value, "id");
  const std::string *version = core::json::find_string(*value, "version");
  if (id == nullptr || version == nullptr) return std::nullopt;
  FabricModEntry info;
  info.id = *id;
  info.version = *version;
  if (const Value *breaks = core::json::find_object(*value, "breaks")) {
    for (const auto &[key, constraint] : breaks->items()) info.breaks.emplace(key, constraint);
  }
  return info;
}

std::optional<InstalledFabricMod> read_installed_fabric_mod(const fs::path &mods_folder, const ResolvedMod &mod) {
  auto bytes = supervisor::read_whole_file((mods_folder / mod.file.filename).string());
  if (!bytes) return std::nullopt;
  auto info = read_fabric_mod_json(*bytes);
  if (!info) return std::nullopt;
  return InstalledFabricMod{std::move(*info), mod.file, mod.requestedUrl};
}

void resolve_client_mods(const fs::path &instance, const std::vector<ResolvedMod> &resolved, std::string_view loader,
                         std::string_view minecraft_version, const ProgressContext &progress) {
  CompatPass pass{instance, loader, minecraft_version, progress, {}, kModCompatBudget};
  for (const ResolvedMod &mod : resolved) {
    if (auto installed = read_installed_fabric_mod(instance / "mods", mod))
      pass.working.push_back(std::move(*installed));
  }
  std::error_code ignored;
  (void)fs::remove_all(instance / kModCandidatesFolder, ignored);

  CompatConflicts conflicts = core::minecraft::parse_version_predicates(compat_infos(pass.working));
  if (conflicts.empty()) return;
  std::set<std::size_t> tried;
  for (;;) {
    const auto next = std::find_if(conflicts.begin(), conflicts.end(),
                                   [&](const auto &conflict) { return !tried.contains(conflict.first); });
    if (next == conflicts.end()) break;
    const std::size_t declaring = next->first;
    if (!pass.attempt(declaring)) tried.insert(declaring);
    conflicts = core::minecraft::parse_version_predicates(compat_infos(pass.working));
    if (conflicts.empty() || pass.budget <= 0) break;
  }
  for (const auto &[declaring, broken] : conflicts) {
    const FabricModEntry &a = pass.working[declaring].info;
    const FabricModEntry &b = pass.working[broken].info;
    progress(
        fmt::format("{} {} breaks {} {}; the game will likely refuse to start.", a.id, a.version, b.id, b.version));
  }
}

}  // namespace vantrel::game::minecraft_client
