#include "game/runner/extension_requests.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "game/extensions/registry.hpp"
#include "game/runner/job/pre_start_checks.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::runner {
namespace {

// The resolved runtime root of a request, or the error already sent for it.
std::optional<std::filesystem::path> runtime_root_of(const RunnerState& runner, std::string_view runtime_root,
                                                     const std::optional<std::string>& req_id) {
  if (runtime_root.empty()) {
    emit_error_event(runner.sink, std::nullopt, req_id,
                     RunnerError{RunnerErrorCode::descriptor_invalid,
                                 "This request needs the runtimeRoot that fetch and start are given."});
    return std::nullopt;
  }
  auto resolved = resolve_server_folder(runtime_root);
  if (!resolved) {
    emit_error_event(runner.sink, std::nullopt, req_id, std::move(resolved.error()));
    return std::nullopt;
  }
  return std::move(*resolved);
}

// Sends the status, or the error that took its place.
void send_status(const RunnerState& runner, std::optional<std::string> req_id,
                 std::expected<protocol::event::ExtensionStatus, RunnerError> status) {
  if (!status) {
    emit_error_event(runner.sink, std::nullopt, std::move(req_id), std::move(status.error()));
    return;
  }
  runner.sink(std::move(*status));
}

}  // namespace

void handle_extension_status(RunnerState& runner, protocol::command::ExtensionStatus request) {
  auto root = runtime_root_of(runner, request.runtime_root, request.req_id);
  if (!root) return;
  auto status = extensions::extension_status(request.extension, *root, request.req_id);
  send_status(runner, std::move(request.req_id), std::move(status));
}

void handle_extension_forget(RunnerState& runner, protocol::command::ExtensionForget request) {
  if (runner.job && !runner.job->thread.is_finished()) {
    emit_error_event(runner.sink, std::nullopt, std::move(request.req_id),
                     RunnerError{RunnerErrorCode::busy, "Stop the server before signing out of its game's account."});
    return;
  }
  auto root = runtime_root_of(runner, request.runtime_root, request.req_id);
  if (!root) return;
  auto status = extension_forget(request.extension, request.req_id, std::move(*root));
  send_status(runner, std::move(request.req_id), std::move(status));
}

std::expected<protocol::event::ExtensionStatus, RunnerError> extension_forget(std::string_view name,
                                                                              const std::optional<std::string>& req_id,
                                                                              std::filesystem::path runtime_root) {
  auto found = extensions::find_extension(name);
  if (!found) return std::unexpected(extensions::extension_not_included(name));
  const extensions::SignInStore store = extensions::sign_in_store_context(*found->spec, runtime_root);
  std::expected<void, RunnerError> forgotten;
  try {
    forgotten = found->extension->forget(store);
  } catch (...) {
    return std::unexpected(RunnerError{RunnerErrorCode::extension_failed,
                                       "Vantrel could not sign out of this game's account. Try again."});
  }
  if (!forgotten) return std::unexpected(std::move(forgotten.error()));
  return extensions::extension_status(name, runtime_root, req_id);
}

void handle_prompt_answer(RunnerState& runner, protocol::command::PromptAnswer request) {
  bool offered = false;
  {
    std::lock_guard guard(runner.open_prompt->lock);
    auto& prompt = runner.open_prompt->prompt;
    if (!prompt || prompt->server_id != request.server_id || prompt->prompt_id != request.prompt_id) {
      supervisor::log_line("An answer arrived for a prompt that is no longer open.");
      return;
    }
    offered = std::ranges::find(prompt->values, request.value) != prompt->values.end();
    // The channel is unbounded, so this never blocks; a prompt no longer listening drops it.
    if (offered) (void)prompt->reply.send(std::move(request.value));
  }
  if (!offered) {
    emit_error_event(runner.sink, request.server_id, std::nullopt,
                     RunnerError{RunnerErrorCode::prompt_invalid, "That is not one of the choices offered."});
  }
}

}  // namespace vantrel::game::runner
