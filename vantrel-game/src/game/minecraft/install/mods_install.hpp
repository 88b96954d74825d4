// The mod step of a server install: the Modrinth projects a request names, with their
// required dependencies, installed into the server's mods (or plugins) folder; the jars the
// system installed earlier and no longer wants removed; and every mod it now owns recorded
// under "mods" in the loader record, whose other keys are kept as they were. The mods
// planner decides; this step reads the folder and the record, performs its requests and
// carries out its plan. Nothing it writes or deletes lies outside the server folder.
// A modpack of the same install is put in place only after this step; the step takes it
// as the server's pack already.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/minecraft/planner_records.hpp"
#include "game/minecraft/install/install_context.hpp"
#include "game/protocol/minecraft_install.hpp"

namespace vantrel::game::minecraft_install {

using FailedMod = core::minecraft::FailedMod;

struct ModsInstallResult {
  std::vector<std::string> installed;
  std::vector<FailedMod> failed;

  friend bool operator==(const ModsInstallResult&, const ModsInstallResult&) = default;
};

// A modpack that the same install puts in place once this step has succeeded. The step
// plans as if it were in place already, so that it neither removes the pack's mods nor
// fetches again what the pack brings.
struct IncomingModpack {
  std::vector<std::string> files;     // the pack's mods by file name, as its record will hold them
  std::vector<std::string> projects;  // the pack's Modrinth projects, as its record will hold them
  std::vector<std::string> new_jars;  // what the pack adds to the mods folder
};

using InstallMinecraftModsFunction = std::function<std::expected<ModsInstallResult, std::string>(
    const std::filesystem::path& server_folder, std::string_view loader, std::string_view mc_version,
    const protocol::ModsRequest& request, const IncomingModpack* incoming, const LogSink& log,
    const CancelCheck& cancel)>;

// Runs the mods installer in force. `incoming` is the install's modpack, or null; without
// one the loader record says what the server's pack holds. Errors: "The mod install was
// cancelled.", "The server's mod record could not be written: {}". A mod that cannot be
// installed is a failed mod.
[[nodiscard]] std::expected<ModsInstallResult, std::string> install_minecraft_mods(
    const std::filesystem::path& server_folder, std::string_view loader, std::string_view mc_version,
    const protocol::ModsRequest& request, const IncomingModpack* incoming, const LogSink& log,
    const CancelCheck& cancel);

// Replaces the mods installer for the whole process; an empty function restores the one
// built in.
void set_install_minecraft_mods(InstallMinecraftModsFunction installer);

// "plugins" for the loaders "paper", "spigot" and "bukkit" exactly, else "mods".
[[nodiscard]] std::string_view mods_folder_name(std::string_view loader);

// Why the download of a requested project was refused before anything was fetched, by
// project.
using ModRefusals = std::map<std::string, std::string, std::less<>>;

// What a finished plan asks for besides the record, in this order: the previous loader's
// jars and the jars no longer wanted deleted (only plain file names, each under its own
// folder; a link goes itself), then a line per failed mod (a refused download with the
// refusal's own sentence) and "[Vantrel] Mods ready: {}".
void carry_out_mod_plan(const std::filesystem::path& server_folder, std::string_view folder_name,
                        const core::minecraft::ModInstallPlan& plan, const LogSink& log,
                        const ModRefusals& refusals = {});

// One request of the mods planner performed: a lookup as a GET (its answer or the fetcher's
// failure), a download into the folder `folder_name` of the server folder, checked against
// its SHA-1 (true, or why it was refused or failed). Addresses off Modrinth's and the code
// hosts' https addresses, and files without a SHA-1, are refused unfetched.
[[nodiscard]] core::minecraft::PlannerReply perform_mod_request(const std::filesystem::path& server_folder,
                                                                std::string_view folder_name,
                                                                const core::minecraft::PlannerRequest& request,
                                                                const CancelCheck& cancel);

}  // namespace vantrel::game::minecraft_install
