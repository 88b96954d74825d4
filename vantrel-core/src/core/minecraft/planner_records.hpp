// The records of the two Modrinth planners, the modpack planner and the mod install
// planner, and of their exchange with the code that drives them. A planner never touches
// the network or the disk: each step hands back either requests to perform, with the state
// to resume from, or its finished plan; the driver performs every request of a step and
// calls the next step with one reply per request. States are plain values passed by value
// from step to step on the driver's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/minecraft/modjar.hpp"
#include "core/minecraft/mods/modrinth_hosts.hpp"
#include "core/minecraft/mods/modrinth_version.hpp"

namespace vantrel::core::minecraft {

// ---- The exchange between a planner and its driver ----

struct PlannerRequest {
  // A request to Modrinth's API: without a body a GET, with one a POST of it as JSON; the
  // answer is read as JSON.
  struct Api {
    std::string key;  // unique within a planning run
    std::string url;
    std::optional<json::Value> body;

    friend bool operator==(const Api&, const Api&) = default;
  };
  // A file to download into the planner's target folder (the mod install planner only).
  struct Download {
    std::string key;
    std::string url;
    std::string file_name;
    std::optional<std::string> sha1;  // expected, hexadecimal

    friend bool operator==(const Download&, const Download&) = default;
  };

  std::variant<Api, Download> form;

  friend bool operator==(const PlannerRequest&, const PlannerRequest&) = default;
};

[[nodiscard]] const std::string& planner_request_key(const PlannerRequest& request);

// The driver's answer to one request. A reply without a value counts as no answer,
// whatever `failure` holds.
struct PlannerReply {
  std::string key;
  std::optional<std::string> failure;  // why the request failed
  std::optional<json::Value> value;    // the answer (a download that was saved: true)

  friend bool operator==(const PlannerReply&, const PlannerReply&) = default;
};

// ---- Records both planners and their drivers share ----

// What a modpack needs, from its index: "neoforge", "forge", "quilt" or "fabric", the
// Minecraft version, and the loader build when the pack names one.
struct ModpackLoaderInfo {
  std::string loader;
  std::string mc_version;
  std::optional<std::string> loader_version;

  friend bool operator==(const ModpackLoaderInfo&, const ModpackLoaderInfo&) = default;
};
using ModpackRequirements = ModpackLoaderInfo;

// One mod the mod installer put into a server, kept under "mods" in the server's loader
// record by its project (or "dep:" and the project id of a dependency).
struct ModRecord {
  std::string version_id;
  std::string mc_version;  // of the server when it was installed
  std::string loader;      // the server's loader word then, as the request gave it
  std::string file_path;   // the folder's name, "/" and the file name

  friend bool operator==(const ModRecord&, const ModRecord&) = default;
};

[[nodiscard]] json::Status read_value(const json::Node& node, ModRecord& out, json::ReadContext& ctx);
void write_value(json::Node& out, const ModRecord& value);

// A requested project that was not installed: "incompatible", "no_release_version" or
// "download_failed".
struct FailedMod {
  std::string slug;
  std::string reason;

  friend bool operator==(const FailedMod&, const FailedMod&) = default;
};

// ---- The modpack planner ----

// One mod of a modpack: a file its index lists, or a jar among its override files.
struct PackFile {
  std::string path;                   // the index's "path" ("mods/x.jar"), or an override jar's file name
  std::optional<std::string> sha512;  // hexadecimal, compared with Modrinth's texts exactly
  std::optional<std::string> url;     // where an index file is downloaded from
  std::optional<std::string> project_id;
  std::optional<ModJarInfo> jar;  // an override jar's own metadata

  friend bool operator==(const PackFile&, const PackFile&) = default;
};

struct ModpackFilesInput {
  std::vector<PackFile> files;          // the index's files
  std::vector<PackFile> override_jars;  // the jars of the pack's override mods folder
  std::string exclude_files;            // entries left out by path (MODRINTH_EXCLUDE_FILES)
  std::string overrides_exclusions;     // patterns (MODRINTH_OVERRIDES_EXCLUSIONS)
  bool local_pack = false;              // the archive is a local file, not from a link
  std::string api_base = std::string(modrinth_api_base);

  friend bool operator==(const ModpackFilesInput&, const ModpackFilesInput&) = default;
};

// What a request key of the modpack planner stands for while its answer is awaited.
struct HashLookup {
  friend bool operator==(const HashLookup&, const HashLookup&) = default;
};
struct ProjectLookup {
  friend bool operator==(const ProjectLookup&, const ProjectLookup&) = default;
};
struct OverrideSearch {
  std::string path;  // the override jar searched for

  friend bool operator==(const OverrideSearch&, const OverrideSearch&) = default;
};
struct DependencySearch {
  friend bool operator==(const DependencySearch&, const DependencySearch&) = default;
};
using PendingLookup = std::variant<HashLookup, ProjectLookup, OverrideSearch, DependencySearch>;

struct ModpackPlanState {
  std::vector<PackFile> files;
  std::vector<PackFile> override_jars;
  std::vector<std::string> exclude_entries;
  std::vector<std::string> override_exclusion_entries;
  std::vector<std::string> client_only_projects;        // "server_side" is "unsupported"
  std::vector<std::string> client_only_overrides;       // override jar paths found client-only
  std::vector<std::string> override_required_projects;  // what server-side override jars need
  std::map<std::string, PendingLookup, std::less<>> pending;
  std::map<std::string, std::string> hash_projects;  // SHA-512 to project id
  std::map<std::string, std::vector<std::string>> project_dependencies;
  std::uint32_t request_counter = 0;
  bool lookup_answered = false;  // some hash lookup answer was a JSON object
  bool local_pack = false;
  // Which answers come next: 0 the hash lookup, 1 project lookups, 2 override jar
  // searches, 3 dependency searches. Only moves forward.
  std::uint8_t phase = 0;
  std::string api_base = std::string(modrinth_api_base);

  friend bool operator==(const ModpackPlanState&, const ModpackPlanState&) = default;
};

struct ModpackDownload {
  std::string url;
  std::string path;  // the index's path of the file

  friend bool operator==(const ModpackDownload&, const ModpackDownload&) = default;
};

struct ModpackPlan {
  std::vector<ModpackDownload> downloads;       // index files, in index order
  std::vector<std::string> excluded_overrides;  // override jars not to install
  // Every path or jar name a rule left out whose earlier copy in mods/ goes; the jars the
  // user's override patterns name are not among them, since what the user excluded stays.
  std::vector<std::string> excluded;
  std::vector<std::string> kept;           // kept index paths, then kept override jars
  std::vector<std::string> kept_projects;  // ascending, client-only ones left out
  std::vector<std::string> messages;       // lines for the log, in the order made
  // Kept although their project is client-only, because a server-side mod needs them.
  std::vector<std::string> kept_client_only;

  friend bool operator==(const ModpackPlan&, const ModpackPlan&) = default;
};

struct ModpackRequests {
  std::vector<PlannerRequest> requests;  // never empty
  ModpackPlanState state;                // to pass back with the replies

  friend bool operator==(const ModpackRequests&, const ModpackRequests&) = default;
};

using ModpackStep = std::variant<ModpackRequests, ModpackPlan>;

// ---- The mod install planner ----

struct ModPlanInput {
  std::string loader;  // the server's loader word, as given
  std::string mc_version;
  std::string projects;                       // requested projects, "project" or "project:version" entries
  std::string excluded;                       // projects never to install
  std::vector<std::string> modpack_files;     // "modpackFiles" of the loader record
  std::vector<std::string> modpack_projects;  // "modpackProjects" of the loader record
  std::vector<std::string> folder_jars;       // names ending in ".jar" in the target folder
  std::map<std::string, ModRecord> recorded;  // "mods" of the loader record
  bool no_auto_fix = false;
  std::string api_base = std::string(modrinth_api_base);

  friend bool operator==(const ModPlanInput&, const ModPlanInput&) = default;
};

// One requested project: lower case, never empty; `version` empty when none is pinned.
struct ModEntry {
  std::string project;
  std::string version;

  friend bool operator==(const ModEntry&, const ModEntry&) = default;
};

// What the mod install planner asked a request for.
struct RequestPurpose {
  enum class Kind : std::uint8_t {
    project_versions,      // a requested project's fitting versions, or its pinned one
    project_all_versions,  // all of its versions, to tell why none fits
    projects_batch,        // up to 100 projects, for their server side
    project_download,      // a requested project's file
    dependency_versions,   // a dependency's fitting versions
    dependency_download,   // a dependency's file
  };

  Kind kind = Kind::project_versions;
  std::string project;                     // the requested project, or the dependency's project id
  std::optional<ModrinthVersion> version;  // the two downloads

  friend bool operator==(const RequestPurpose&, const RequestPurpose&) = default;
};

enum class PlanPhase : std::uint8_t {
  lookup,
  fallback,
  projects,
  downloads,
  dependency_lookup,
  dependency_downloads,
};

struct ModPlanner {
  std::string loader;
  std::string query_loader;  // "paper" for Spigot and Bukkit servers
  std::string folder;        // "plugins" or "mods"
  std::string mc_version;
  std::vector<ModEntry> entries;
  std::vector<std::string> stale;  // recorded paths in the other folder, to delete
  std::vector<std::pair<std::string, ModrinthVersion>> resolved;
  std::vector<std::string> installed;
  std::vector<FailedMod> failed;
  std::deque<std::string> dependency_queue;
  std::vector<std::pair<std::string, ModrinthVersion>> dependency_versions;
  std::map<std::string, ModRecord> recorded;
  std::set<std::string> managed_names;  // file names the system put into the folder
  std::set<std::string> folder_jars;
  std::set<std::string> modpack_files;
  std::map<std::string, RequestPurpose, std::less<>> pending;
  std::set<std::string> keep_names;  // file names that must stay
  std::map<std::string, ModRecord> records;
  std::set<std::string> client_only;    // project ids Modrinth marks as not for servers
  std::set<std::string> installed_ids;  // project ids present on the server
  std::set<std::string> considered;     // dependency ids looked up or present
  std::uint32_t request_counter = 0;
  bool no_auto_fix = false;
  PlanPhase phase = PlanPhase::lookup;
  std::string api_base = std::string(modrinth_api_base);

  friend bool operator==(const ModPlanner&, const ModPlanner&) = default;
};

struct ModInstallPlan {
  std::vector<std::string> installed;  // requested projects installed or up to date
  std::vector<FailedMod> failed;
  std::vector<std::string> remove;           // file names to delete from the folder, in byte order
  std::string folder;                        // "mods" or "plugins"
  std::vector<std::string> stale;            // paths under the server folder left by another loader
  std::map<std::string, ModRecord> records;  // the new "mods" of the loader record

  friend bool operator==(const ModInstallPlan&, const ModInstallPlan&) = default;
};

struct ModPlanRequests {
  std::vector<PlannerRequest> requests;  // never empty
  ModPlanner planner;                    // to call again with the replies

  friend bool operator==(const ModPlanRequests&, const ModPlanRequests&) = default;
};

using ModPlanStep = std::variant<ModPlanRequests, ModInstallPlan>;

}  // namespace vantrel::core::minecraft
