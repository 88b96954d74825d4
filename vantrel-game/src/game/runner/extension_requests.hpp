// The runner's answers to the requests about game extensions rather than a server
// process: whether this computer is signed in to a game's vendor account
// (`extension-status`), signing it out (`extension-forget`), and the person's choice for
// a prompt an extension has open (`prompt-answer`). Every event they produce is sent
// before they return, on the caller's thread: a host that embeds a runner relies on that
// to route the answer to the client that asked.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "game/protocol/command.hpp"
#include "game/protocol/event.hpp"
#include "game/runner/runner_error.hpp"
#include "game/runner/runner_state.hpp"

namespace vantrel::game::runner {

void handle_extension_status(RunnerState& runner, protocol::command::ExtensionStatus request);
void handle_extension_forget(RunnerState& runner, protocol::command::ExtensionForget request);
void handle_prompt_answer(RunnerState& runner, protocol::command::PromptAnswer request);

// Signs this computer out of the extension's vendor account and answers with its status
// afterwards.
[[nodiscard]] std::expected<protocol::event::ExtensionStatus, RunnerError> extension_forget(
    std::string_view name, const std::optional<std::string>& req_id, std::filesystem::path runtime_root);

}  // namespace vantrel::game::runner
