// Launch preparation: the last step of a start before the game server is spawned. It
// turns the start request and the descriptor into everything the spawn needs (the
// process engine with its launch line, stop plan, readiness and console settings, owned
// by the right process tree) and writes what must exist first: the folders, the game's
// configuration files, the licence acceptance file, the preload shim and the save links.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/descriptor/game_descriptor.hpp"
#include "core/json/box.hpp"
#include "game/extensions/game_extension.hpp"
#include "game/protocol/event_sink.hpp"
#include "game/runner/folder/save_mounts.hpp"
#include "game/runner/runner_error.hpp"
#include "supervisor/executor/executor.hpp"
#include "supervisor/process_engine/stop_plan.hpp"
#include "supervisor/rcon/rcon_target.hpp"

namespace vantrel::game::runner {

// What the server job lends `prepare_launch` for the length of the call.
struct LaunchInputs {
  const std::atomic<bool>& stop;                  // read once, first
  std::optional<std::string_view> import_folder;  // a staged world to apply at this start
  std::string_view server_id;                     // carried by the import's log lines
  const std::filesystem::path& server_folder;     // resolved
  const core::descriptor::GameDescriptor& descriptor;
  std::string_view platform;  // "linux-x64" for a start
  const protocol::EventSink& sink;
  const std::filesystem::path& runtime_folder;  // where the installed server was found
  std::string_view server_name;
  const std::map<std::string, core::json::Box>& settings;
  const std::map<std::string, std::string>& secrets;
  std::optional<std::string_view> bind_address;
  std::optional<std::string_view> java_path;  // the checked Java program, when Java was checked
  const extensions::ExtensionRun* extension;  // null: the game has no extension
  SaveMountGuard& mount_guard;
};

// What launch preparation hands the server run; the job owns it from then on.
struct LaunchPlan {
  // For the extension's readiness answer, when it gives one.
  std::optional<extensions::ResolvedAccess> readiness_access;
  // The launch line, stop plan, readiness and console settings, and the owner GameJob.
  std::shared_ptr<supervisor::ProcessEngine> engine;
  std::filesystem::path working_folder;
  std::optional<supervisor::RconTarget> rcon;  // when the console is RCON
  std::map<std::string, std::uint16_t> ports;  // the reserved ports by name
  // For the extension's players answer, when it gives one.
  std::optional<extensions::ResolvedAccess> players_access;
};

// The plan, or the first refusal met. Files written before a refusal stay; the reserved
// ports are free again when it returns, whatever the outcome.
[[nodiscard]] std::expected<LaunchPlan, RunnerError> prepare_launch(const LaunchInputs& inputs);

// The descriptor's stop plan for the engine: an extension step is kept, with the
// extension's label and routine, only when there is one; otherwise it is left out.
[[nodiscard]] supervisor::StopPlan engine_stop_steps(supervisor::StopPlan plan,
                                                     std::optional<supervisor::ExtensionStopStep> extension_step);

}  // namespace vantrel::game::runner
