#include "game/runner/job/launch_plan.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/engine/hosting.hpp"
#include "core/engine/invocation.hpp"
#include "core/engine/setting_values.hpp"
#include "core/unicode.hpp"
#include "game/extensions/registry.hpp"
#include "game/runner/folder/game_config_files.hpp"
#include "game/runner/folder/imported_world.hpp"
#include "game/runner/job/pre_start_checks.hpp"
#include "game/runner/job/translation_shim.hpp"
#include "game/runner/minecraft/java_check.hpp"
#include "game/runner/network/port_reservation.hpp"
#include "supervisor/fetcher/install_records.hpp"
#include "supervisor/process_engine/console/choice.hpp"

namespace vantrel::game::runner {

namespace fs = std::filesystem;

namespace {

RunnerError spawn_failed(std::string message) { return RunnerError{RunnerErrorCode::spawn_failed, std::move(message)}; }
RunnerError descriptor_invalid(std::string message) {
  return RunnerError{RunnerErrorCode::descriptor_invalid, std::move(message)};
}

// Game servers listen on loopback only; the gateway is what players reach.
constexpr std::string_view kLoopback = "127.0.0.1";

// Java reads these from the environment of any Java program; the runner's own values
// must not reach a game that does not set them itself.
constexpr std::array<std::string_view, 3> kJavaOptionVariables = {"JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS",
                                                                  "JDK_JAVA_OPTIONS"};

bool create_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  return !error && fs::is_directory(folder, error);
}

struct ProgramChoice {
  std::string program;
  std::vector<std::string> env_remove;
};

std::expected<ProgramChoice, RunnerError> choose_program(const LaunchInputs& inputs,
                                                         const core::engine::Invocation& invocation) {
  const auto platform = inputs.descriptor.platforms.find(std::string(kHostPlatform));
  const bool java = platform != inputs.descriptor.platforms.end() &&
                    platform->second.launch.program == core::descriptor::HostProgram::java;
  if (java) {
    ProgramChoice choice;
    if (inputs.java_path) {
      choice.program = std::string(*inputs.java_path);
    } else {
      auto checked = check_java(inputs.descriptor, std::nullopt);
      if (!checked) return std::unexpected(std::move(checked.error()));
      choice.program = checked->value_or("");
    }
    for (std::string_view variable : kJavaOptionVariables) {
      if (!invocation.env.contains(std::string(variable))) choice.env_remove.emplace_back(variable);
    }
    return choice;
  }

  const fs::path program = inputs.runtime_folder / invocation.exe;
  struct stat status {};
  if (::stat(program.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::unexpected(spawn_failed("The downloaded runtime does not contain this game's server executable."));
  }
  if (auto runnable = supervisor::make_server_runnable(program); !runnable) {
    return std::unexpected(spawn_failed(std::move(runnable.error())));
  }
  return ProgramChoice{.program = core::unicode::to_valid_utf8(program.native()), .env_remove = {}};
}

// The values that leave the console as "[redacted]": the request's secrets in key order,
// the extension's secret outputs, then the values of the settings the descriptor marks
// secret as the game receives them (a yes/no value hides nothing). Empty values hide
// nothing and are left out.
std::vector<std::string> run_console_secrets(const LaunchInputs& inputs, const core::engine::LaunchContext& context) {
  std::vector<std::string> secrets;
  for (const auto& [name, value] : inputs.secrets) {
    if (!value.empty()) secrets.push_back(value);
  }
  if (inputs.extension != nullptr) {
    for (std::string& value : extensions::extension_secret_outputs(*inputs.extension)) {
      if (!value.empty()) secrets.push_back(std::move(value));
    }
  }
  for (const core::descriptor::Setting& setting : inputs.descriptor.settings) {
    if (!setting.secret || setting.type == core::descriptor::SettingType::bool_) continue;
    auto text = core::engine::render_template(fmt::format("{{setting:{}}}", setting.key), context);
    if (text && *text && !(*text)->empty()) secrets.push_back(std::move(**text));
  }
  return secrets;
}

supervisor::PresenceRule presence_rule(const core::descriptor::GameDescriptor& descriptor) {
  if (!descriptor.observe.presence) return supervisor::NoPresence{};
  return supervisor::PresenceMarkers{.join = descriptor.observe.presence->join,
                                     .leave = descriptor.observe.presence->leave};
}

// Everything from the port reservation to the engine, while the ports are held.
struct HeldLaunch {
  std::shared_ptr<supervisor::ProcessEngine> engine;
  fs::path working_folder;
  std::optional<supervisor::RconTarget> rcon;
};

std::expected<HeldLaunch, RunnerError> prepare_with_ports_held(const LaunchInputs& inputs,
                                                               const core::engine::LaunchContext& context) {
  const core::descriptor::GameDescriptor& descriptor = inputs.descriptor;

  auto invocation = core::engine::build_invocation(descriptor, kHostPlatform, context);
  if (!invocation) return std::unexpected(descriptor_invalid(std::move(invocation.error())));

  const fs::path& base =
      invocation->cwd_base == core::descriptor::CwdBase::runtime ? inputs.runtime_folder : inputs.server_folder;
  auto working_folder = check_game_file_path(base, invocation->cwd);
  if (!working_folder) return std::unexpected(std::move(working_folder.error()));
  if (!create_folder(*working_folder))
    return std::unexpected(spawn_failed("The game's working folder cannot be created."));

  std::set<std::string, std::less<>> secret_outputs;
  if (inputs.extension != nullptr && inputs.extension->spec != nullptr) {
    for (const core::extensions::OutputSpec& output : inputs.extension->spec->outputs) {
      if (output.secret) secret_outputs.emplace(output.name);
    }
  }
  for (const core::descriptor::ConfigFile& entry : descriptor.config) {
    if (auto written = write_game_config_file(inputs.server_folder, entry, context, secret_outputs); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }

  if (auto accept = core::engine::licence_acceptance_message(descriptor, true); accept) {
    for (const core::engine::AcceptanceFile& file : *accept) {
      auto path = check_game_file_path(inputs.server_folder, file.path);
      if (!path) return std::unexpected(std::move(path.error()));
      if (auto written = write_config_file(*path, file.contents); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
  }

  auto console = supervisor::rcon_console_settings(descriptor);
  if (!console) return std::unexpected(descriptor_invalid(std::move(console.error())));
  std::optional<supervisor::RconTarget> rcon;
  if (const auto* choice = std::get_if<supervisor::ConsoleChoiceRcon>(&*console)) {
    auto port = context.ports.find(choice->port);
    if (port == context.ports.end()) {
      // Validation makes the console's port a declared one; a descriptor that skipped it
      // has no console to reach.
      return std::unexpected(descriptor_invalid(fmt::format("{}'s console is on a port it does not declare.",
                                                            descriptor.name.empty() ? "This game" : descriptor.name)));
    }
    auto secret = inputs.secrets.find(choice->secret);
    if (secret == inputs.secrets.end() || secret->second.empty()) {
      return std::unexpected(descriptor_invalid("The host has not provided the server's console secret."));
    }
    rcon = supervisor::RconTarget{
        .address = fmt::format("{}:{}", kLoopback, port->second),
        .password = secret->second,
        .protocol = choice->protocol,
    };
  }

  std::optional<supervisor::ExtensionStopStep> extension_step;
  if (inputs.extension != nullptr) {
    std::map<std::string, std::uint16_t> ports(context.ports.begin(), context.ports.end());
    auto step = extensions::extension_stop_closure(*inputs.extension, descriptor, ports, inputs.secrets);
    if (!step) return std::unexpected(std::move(step.error()));
    extension_step = std::move(*step);
  }

  supervisor::ConsoleRoute route = supervisor::ConsoleViaNone{};
  if (rcon) {
    route = *rcon;
  } else if (descriptor.console.via == core::descriptor::ConsoleVia::stdin) {
    route = supervisor::ConsoleViaStdin{};
  }

  EnvironmentMap env = invocation->env;
  if (auto shim = install_translation_shim(env); !shim) return std::unexpected(std::move(shim.error()));

  auto program = choose_program(inputs, *invocation);
  if (!program) return std::unexpected(std::move(program.error()));

  supervisor::StopPlan plan = supervisor::build_stop_plan(descriptor, [](std::string_view name) {
    const core::extensions::ExtensionSpec* spec = core::extensions::extension_by_name(name);
    return spec != nullptr && spec->stops_server;
  });
  supervisor::EngineSettings settings{
      .stop_plan = engine_stop_steps(std::move(plan), std::move(extension_step)),
      .ready_marker = descriptor.ready.marker,
      .presence_rule = presence_rule(descriptor),
      .console_route = std::move(route),
      .console_secrets = run_console_secrets(inputs, context),
  };
  supervisor::ProcessLaunch launch{
      .program = std::move(program->program),
      .args = std::move(invocation->args),
      .env_remove = std::move(program->env_remove),
      .env = std::move(env),
  };
  return HeldLaunch{
      .engine = supervisor::select_executor(std::move(launch), std::move(settings)),
      .working_folder = std::move(*working_folder),
      .rcon = std::move(rcon),
  };
}

}  // namespace

supervisor::StopPlan engine_stop_steps(supervisor::StopPlan plan,
                                       std::optional<supervisor::ExtensionStopStep> extension_step) {
  supervisor::StopPlan steps;
  steps.reserve(plan.size());
  for (supervisor::StopStep& step : plan) {
    if (std::holds_alternative<supervisor::ExtensionStopStep>(step.kind)) {
      if (!extension_step) continue;
      step.kind = *extension_step;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

std::expected<LaunchPlan, RunnerError> prepare_launch(const LaunchInputs& inputs) {
  const core::descriptor::GameDescriptor& descriptor = inputs.descriptor;

  if (inputs.stop.load()) return std::unexpected(spawn_failed("The start was cancelled."));

  if (inputs.import_folder) {
    if (!create_folder(inputs.server_folder))
      return std::unexpected(spawn_failed("The server folder cannot be created."));
    auto applied =
        apply_imported_world(descriptor.id, inputs.server_folder, *inputs.import_folder, inputs.server_id, inputs.sink);
    if (!applied) return std::unexpected(std::move(applied.error()));
  }

  if (inputs.bind_address && *inputs.bind_address != kLoopback) {
    return std::unexpected(descriptor_invalid("Game servers must bind to loopback behind the gateway."));
  }

  if (!create_folder(inputs.server_folder))
    return std::unexpected(spawn_failed("The server folder cannot be created."));

  core::engine::SettingValues player_values(inputs.settings.begin(), inputs.settings.end());
  auto settings = core::engine::check_setting_values(descriptor, player_values, inputs.server_name);
  if (!settings) return std::unexpected(descriptor_invalid(std::move(settings.error())));

  auto reservation = reserve_ports(descriptor.ports);
  if (!reservation) return std::unexpected(std::move(reservation.error()));

  core::engine::LaunchContext context{
      .settings = std::move(*settings),
      .ports = {reservation->ports.begin(), reservation->ports.end()},
      .secrets = {inputs.secrets.begin(), inputs.secrets.end()},
      .extension_outputs = {},
      .server_name = std::string(inputs.server_name),
      .server_dir = core::unicode::to_valid_utf8(inputs.server_folder.native()),
      .runtime_dir = core::unicode::to_valid_utf8(inputs.runtime_folder.native()),
      .bind_address = std::string(kLoopback),
  };
  if (inputs.extension != nullptr) {
    context.extension_outputs.insert(inputs.extension->outputs.begin(), inputs.extension->outputs.end());
  }

  auto held = prepare_with_ports_held(inputs, context);
  reservation->release();
  if (!held) return std::unexpected(std::move(held.error()));

  LaunchPlan plan{
      .readiness_access = std::nullopt,
      .engine = std::move(held->engine),
      .working_folder = std::move(held->working_folder),
      .rcon = std::move(held->rcon),
      .ports = std::move(reservation->ports),
      .players_access = std::nullopt,
  };

  if (const extensions::ExtensionRun* extension = inputs.extension;
      extension != nullptr && extension->spec != nullptr) {
    const core::extensions::ExtensionSpec& spec = *extension->spec;
    auto resolve = [&]() {
      return extensions::resolve_local_access(spec.local_access(extension->config.get()), descriptor.ports, plan.ports,
                                              inputs.secrets);
    };
    if (spec.answers_ready) {
      auto access = resolve();
      if (!access) return std::unexpected(std::move(access.error()));
      plan.readiness_access = std::move(*access);
    }
    if (spec.lists_players) {
      auto access = resolve();
      if (!access) return std::unexpected(std::move(access.error()));
      plan.players_access = std::move(*access);
    }
  }

  auto job = mount_saves(inputs.mount_guard, descriptor, inputs.server_folder);
  if (!job) return std::unexpected(std::move(job.error()));
  plan.engine->job = std::move(*job);
  return plan;
}

}  // namespace vantrel::game::runner
