#include "game/runner/job/server_job.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "core/engine/fetch.hpp"
#include "core/engine/hosting.hpp"
#include "core/engine/versions.hpp"
#include "core/unicode.hpp"
#include "game/runner/folder/runtime_lock.hpp"
#include "game/runner/folder/save_mounts.hpp"
#include "game/runner/job/fetch_progress_relay.hpp"
#include "game/runner/job/job_end_hold.hpp"
#include "game/runner/job/pre_start_checks.hpp"
#include "game/runner/job/server_run.hpp"
#include "game/runner/job/translation_shim.hpp"
#include "game/runner/minecraft/java_check.hpp"
#include "game/runner/network/hosting_check.hpp"
#include "supervisor/fetcher/fetch_pipeline.hpp"
#include "supervisor/log.hpp"
#include "supervisor/machine/probe.hpp"

namespace vantrel::game::runner {

namespace fs = std::filesystem;
using core::descriptor::RuntimeSource;

namespace {

RunnerError failure(RunnerErrorCode code, std::string message) { return RunnerError{code, std::move(message)}; }

void set_run_state(JobStatus& status, std::string_view state) {
  std::lock_guard guard(status.lock);
  status.state = std::string(state);
}

// What a fetch and a start have in common, read once.
struct RequestView {
  std::string platform;
  const std::string* runtime_root = nullptr;
  const std::optional<std::string>* runtime_version = nullptr;
  const std::optional<std::string>* java_path = nullptr;
  const protocol::command::Start* start = nullptr;  // null for a fetch
};

RequestView view_of(const JobRequest& request) {
  if (const auto* fetch = std::get_if<protocol::command::Fetch>(&request)) {
    return {fetch->target.value_or(std::string(kHostPlatform)), &fetch->runtime_root, &fetch->runtime_version,
            &fetch->java_path, nullptr};
  }
  const auto& start = std::get<protocol::command::Start>(request);
  return {std::string(kHostPlatform), &start.runtime_root, &start.runtime_version, &start.java_path, &start};
}

const core::descriptor::Platform* platform_entry(const core::descriptor::GameDescriptor& descriptor,
                                                 std::string_view platform) {
  auto it = descriptor.platforms.find(std::string(platform));
  return it == descriptor.platforms.end() ? nullptr : &it->second;
}

// The folder above the runtime root, where the downloaders keep their tools; the root
// itself when it has none. Separators at the end do not make a component.
fs::path working_root_of(const fs::path& runtime_root) {
  std::string text = runtime_root.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  fs::path trimmed(text);
  fs::path parent = trimmed.parent_path();
  if (parent.empty() || trimmed == trimmed.root_path()) return runtime_root;
  return parent;
}

std::string path_text(const fs::path& path) { return core::unicode::to_valid_utf8(path.string()); }

// The fetch branch: plan, check this computer, download.
std::expected<fs::path, RunnerError> fetch_runtime(const JobContext& job, const RequestView& view,
                                                   const fs::path& runtime_root,
                                                   const std::optional<std::string>& accepted_version,
                                                   const std::optional<std::string>& java_path) {
  auto folder =
      runtime_folder_for_platform(job.descriptor, view.platform, runtime_root,
                                  accepted_version ? std::optional<std::string_view>(*accepted_version) : std::nullopt);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const std::optional<std::string> installed = installed_build(job.descriptor.platforms, view.platform, *folder);

  const auto* entry = platform_entry(job.descriptor, view.platform);
  // A bootstrap installer is given the version as the request sent it.
  std::optional<std::string> plan_version = accepted_version;
  if (entry && entry->runtime.source == RuntimeSource::bootstrap) plan_version = *view.runtime_version;
  auto as_view = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };

  auto plan = core::engine::plan_download(job.descriptor, view.platform, path_text(runtime_root), as_view(plan_version),
                                          as_view(installed));
  if (!plan) return std::unexpected(failure(RunnerErrorCode::fetch_failed, std::move(plan.error().message)));

  core::MachineFacts facts = supervisor::probe_machine(runtime_root);
  facts.platform = view.platform;
  const core::engine::HostingPlan hosting =
      core::engine::plan_hosting(job.descriptor, facts, as_view(installed), true, as_view(accepted_version));
  if (auto hostable = check_hosting_plan(hosting, job.descriptor, facts); !hostable) {
    return std::unexpected(std::move(hostable.error()));
  }

  supervisor::FetchRequest request;
  request.base_folder = working_root_of(runtime_root);
  if (java_path) request.java_path = fs::path(*java_path);
  request.progress = [relay = FetchProgressContext{job.sink, job.server_id}](const supervisor::FetchProgress& p) {
    relay_fetch_progress(relay, p);
  };
  request.stop_check = [stop = job.stop] { return stop->load(); };
  request.under_translation = under_translation_layer();

  auto fetched = supervisor::fetch_game(*plan, request);
  if (!fetched) return std::unexpected(failure(RunnerErrorCode::fetch_failed, std::move(fetched.error())));
  if (job.stop->load()) return std::unexpected(failure(RunnerErrorCode::fetch_failed, "The download was cancelled."));
  job.sink(protocol::event::FetchComplete{
      .server_id = job.server_id,
      .runtime_dir = core::unicode::to_valid_utf8(fetched->runtime_dir),
      .build_id = fetched->build_id,
  });
  return std::move(*folder);
}

// The installed branch: a start that must not fetch finds its server in place.
std::expected<fs::path, RunnerError> installed_runtime(const JobContext& job, const fs::path& runtime_root,
                                                       const std::optional<std::string>& accepted_version) {
  auto folder =
      runtime_folder_for_platform(job.descriptor, kHostPlatform, runtime_root,
                                  accepted_version ? std::optional<std::string_view>(*accepted_version) : std::nullopt);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const InstallCheck install = check_install(job.descriptor.platforms, kHostPlatform, *folder);
  if (!install.build) {
    std::vector<std::string> missing;
    for (const fs::path& file : install.missing) {
      missing.push_back(core::unicode::to_valid_utf8(file.native()));
    }
    supervisor::log("[{}] No installed server in {}; missing: {}.", job.server_id,
                    core::unicode::to_valid_utf8(folder->native()), fmt::join(missing, ", "));
    return std::unexpected(failure(RunnerErrorCode::fetch_failed,
                                   "This game's server has not been downloaded yet. Try starting it again."));
  }
  return std::move(*folder);
}

}  // namespace

std::expected<void, RunnerError> run_server_job(const JobContext& job) {
  const RequestView view = view_of(job.request);

  auto runtime_root = resolve_server_folder(*view.runtime_root);
  if (!runtime_root) return std::unexpected(std::move(runtime_root.error()));

  // Only a version the player chooses names a folder; any other source ignores it.
  std::optional<std::string> accepted_version;
  if (const auto* entry = platform_entry(job.descriptor, view.platform);
      entry && entry->runtime.source == RuntimeSource::vendor) {
    if (!*view.runtime_version) {
      return std::unexpected(failure(RunnerErrorCode::descriptor_invalid,
                                     "This game is downloaded in the version a player chooses, and no version was "
                                     "given. Update Vantrel Desktop and try again."));
    }
    if (auto plain = core::engine::check_plain_version(**view.runtime_version); !plain) {
      return std::unexpected(failure(RunnerErrorCode::descriptor_invalid, std::move(plain.error())));
    }
    accepted_version = **view.runtime_version;
  }

  std::optional<std::string> java_path;
  if (view.platform == kHostPlatform) {
    auto java =
        check_java(job.descriptor, *view.java_path ? std::optional<std::string_view>(**view.java_path) : std::nullopt);
    if (!java) return std::unexpected(std::move(java.error()));
    java_path = std::move(*java);
  }

  std::error_code error;
  fs::create_directories(*runtime_root, error);
  if (error) return std::unexpected(failure(RunnerErrorCode::fetch_failed, "The runtime folder cannot be created."));
  const fs::path canonical_root = fs::canonical(*runtime_root, error);
  if (error) return std::unexpected(failure(RunnerErrorCode::fetch_failed, "The runtime folder cannot be resolved."));

  auto lock = lock_game_runtime(canonical_root, job.descriptor);
  if (!lock) return std::unexpected(std::move(lock.error()));

  auto game_runtime = check_game_file_path(canonical_root, job.descriptor.id);
  if (!game_runtime) return std::unexpected(std::move(game_runtime.error()));
  auto version_folder = versioned_runtime_dir(
      *game_runtime, accepted_version ? std::optional<std::string_view>(*accepted_version) : std::nullopt);
  if (!version_folder) return std::unexpected(std::move(version_folder.error()));
  auto record_path = save_mount_record_path(canonical_root, job.descriptor);
  if (!record_path) return std::unexpected(std::move(record_path.error()));

  // From here the lock belongs to the guard, which frees the runtime only after the
  // run's save links are gone, whichever way the job ends.
  SaveMountGuard guard(std::move(*version_folder), std::move(*record_path), accepted_version, std::move(*lock));

  if (auto recovered = recover_save_mounts(guard, *game_runtime, view.platform); !recovered) {
    return std::unexpected(std::move(recovered.error()));
  }
  if (auto free = check_mount_locations_free(guard, job.descriptor); !free) {
    return std::unexpected(std::move(free.error()));
  }

  const bool installed_start = view.start && view.start->runtime_fetched;
  auto runtime_folder = installed_start ? installed_runtime(job, *runtime_root, accepted_version)
                                        : fetch_runtime(job, view, *runtime_root, accepted_version, java_path);
  if (!runtime_folder) return std::unexpected(std::move(runtime_folder.error()));

  if (!view.start) {
    // A stop that came once the download was done is answered here.
    if (settle_job_end(*job.status, *job.stop, run_state::stopped)) {
      job.sink(protocol::event::ServerStopped{.server_id = job.server_id});
    }
    return {};
  }
  if (job.stop->load()) {
    set_run_state(*job.status, run_state::stopped);
    job.sink(protocol::event::ServerStopped{.server_id = job.server_id});
    return {};
  }
  return run_server(job, *view.start,
                    InstalledServer{
                        .runtime_root = *runtime_root,
                        .runtime_folder = std::move(*runtime_folder),
                        .java_path = std::move(java_path),
                    },
                    guard);
}

void game_lifecycle_thread(JobContext context) {
  auto outcome = run_server_job(context);
  if (!outcome) {
    if (!context.stop->load()) {
      emit_error_event(context.sink, context.server_id, std::nullopt, std::move(outcome.error()));
    }
    // A stop that came while the refusal went out is answered after it.
    if (settle_job_end(*context.status, *context.stop, run_state::crashed)) {
      context.sink(protocol::event::ServerStopped{.server_id = context.server_id});
    }
  }
  {
    std::lock_guard guard(context.status->lock);
    context.status->console_input.reset();
  }
  hold_job_end();
}

}  // namespace vantrel::game::runner
