// Installing a Modrinth modpack (a .mrpack archive) into a server folder, in two parts. A
// server install prepares the pack first: the archive is obtained and read, the loader and
// Minecraft version it needs are decided, its mods are planned with Modrinth's API, and its
// overrides and its mods (checked against the digests its index publishes) are made ready
// in the staging folder. Only once every later step of the install has succeeded is the
// pack placed: both put in place, Geyser's settings applied, client-only mods that cannot
// work pruned, and what it placed recorded in the server's loader record.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/minecraft/planner_records.hpp"
#include "game/minecraft/install/install_context.hpp"
#include "game/minecraft/install/mods_install.hpp"
#include "game/protocol/modpack_request.hpp"

namespace vantrel::game::minecraft_modpack {

// The loader ("neoforge", "forge", "quilt" or "fabric"), Minecraft version and loader
// build the pack needs.
using ModpackLoaderInfo = core::minecraft::ModpackLoaderInfo;

struct StagedModpack;

// A pack prepared for one server folder and not yet placed: the owner of what waits in the
// staging folder. Dropping it unplaced removes the staging folder with everything in it, so
// an install that fails after the pack was prepared leaves the pack's files out of the
// server folder.
class PreparedModpack {
 public:
  // A pack with nothing staged, as a test's modpack preparer gives one: placing it changes
  // nothing in the server folder.
  explicit PreparedModpack(ModpackLoaderInfo info, minecraft_install::IncomingModpack incoming = {});
  // A pack whose files wait in the staging folder; only the built-in preparer makes one.
  PreparedModpack(ModpackLoaderInfo info, minecraft_install::IncomingModpack incoming,
                  std::unique_ptr<StagedModpack> staged);
  PreparedModpack(PreparedModpack&&) noexcept;
  PreparedModpack& operator=(PreparedModpack&&) noexcept;
  ~PreparedModpack();

  [[nodiscard]] const ModpackLoaderInfo& info() const { return info_; }
  // The pack as the mods step, which runs before it is placed, must take it.
  [[nodiscard]] const minecraft_install::IncomingModpack& incoming() const { return incoming_; }

 private:
  friend std::expected<void, std::string> place_mrpack(PreparedModpack&& pack, const minecraft_install::LogSink& log);

  ModpackLoaderInfo info_;
  minecraft_install::IncomingModpack incoming_;
  std::unique_ptr<StagedModpack> staged_;
};

using PrepareMrpackFunction = std::function<std::expected<PreparedModpack, std::string>(
    const std::filesystem::path& server_folder, const protocol::ModpackRequest& request,
    const minecraft_install::LogSink& log, const minecraft_install::CancelCheck& cancel)>;

// Prepares the pack with the preparer in force: the one built in, unless a test replaced
// it. The server folder must exist; nothing in it changes but the staging folder, made
// empty first. Every line it logs begins with "[Modpack] "; a failure is one sentence for
// the user.
[[nodiscard]] std::expected<PreparedModpack, std::string> prepare_mrpack(const std::filesystem::path& server_folder,
                                                                         const protocol::ModpackRequest& request,
                                                                         const minecraft_install::LogSink& log,
                                                                         const minecraft_install::CancelCheck& cancel);

// Replaces the modpack preparer for the whole process; an empty function restores the one
// built in.
void set_prepare_mrpack(PrepareMrpackFunction preparer);

// Puts a prepared pack in place and writes its record; the staging folder goes with the
// pack. A mod the server folder gained since the pack was prepared (a mod the same install
// fetched on its own) is kept over the pack's copy. Failure: "The modpack's {} cannot be
// written: {}", "The mods folder cannot be created: {}" or the record's text; what was put
// in place before it stays.
[[nodiscard]] std::expected<void, std::string> place_mrpack(PreparedModpack&& pack,
                                                            const minecraft_install::LogSink& log);

// A pack installed on its own: prepared and placed at once. The answer is the loader and
// Minecraft version it needs. A failure before the pack's files are put in place (a
// download, a cancel, a damaged archive) leaves the server folder as it was.
[[nodiscard]] std::expected<ModpackLoaderInfo, std::string> install_mrpack(
    const std::filesystem::path& server_folder, const protocol::ModpackRequest& request,
    const minecraft_install::LogSink& log, const minecraft_install::CancelCheck& cancel);

// The answers to one step of the modpack planner, one per request in request order: a GET
// or a POST (tried four times, with the usual pauses) read as JSON; a download is refused.
// Failed lookups are logged.
[[nodiscard]] std::vector<core::minecraft::PlannerReply> answer_modpack_requests(
    const std::vector<core::minecraft::PlannerRequest>& requests, const minecraft_install::LogSink& log,
    const minecraft_install::CancelCheck& cancel);

// How many mod downloads run at once.
inline constexpr std::size_t kModpackDownloadsAtOnce = 4;

}  // namespace vantrel::game::minecraft_modpack
