// What an extension asks of the person at the desktop application during a start: to
// open a vendor's sign-in page (only a trusted one), to know that the sign-in went
// through, and to choose between a few options, answered by a `prompt-answer` request.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/extensions/extension_spec.hpp"
#include "core/json/value.hpp"
#include "game/extensions/game_extension.hpp"
#include "game/protocol/event.hpp"
#include "game/protocol/event_sink.hpp"
#include "game/runner/runner_error.hpp"
#include "game/runner/runner_state.hpp"

namespace vantrel::game::extensions {

// A sign-in link: what an extension hands to offer_sign_in and what a watcher's
// ShowSignIn action carries.
using SignInLink = watch_action::ShowSignIn;

// One question with its choices, in the order shown.
struct Question {
  std::string title{};
  std::vector<protocol::PromptOption> options{};
  std::optional<std::string> message{};
};

// The `sign-in` event for the link when it goes over HTTPS to one of the extension's
// vendor hosts; extension_failed otherwise.
[[nodiscard]] std::expected<protocol::event::SignIn, RunnerError> check_sign_in_link(
    std::vector<std::string> (*vendor_hosts)(const core::json::Value& config), const core::json::Value& config,
    std::string_view server_id, const SignInLink& link);

// Checks the link with the context's spec and config and sends the `sign-in` event; the
// refusal goes back to the extension, which decides what to do with it.
[[nodiscard]] std::expected<void, RunnerError> offer_sign_in(const ExtensionContext& context, const SignInLink& link);

// Sends `signed-in` {serverId, "server"}.
void send_signed_in(const ExtensionContext& context);

// Asks the question (a `prompt` event), waits until the runner passes on an answer or the
// job is stopped, closes the prompt (`prompt-closed`, answered or not) and gives the
// chosen value. Blocks the calling thread (the job thread, during `prepare`).
[[nodiscard]] std::expected<std::string, RunnerError> extension_prompt(const ExtensionContext& context,
                                                                       Question question);

// The same with the parts of the context it uses.
[[nodiscard]] std::expected<std::string, RunnerError> ask_question(runner::PromptSlot& slot,
                                                                   const protocol::EventSink& sink,
                                                                   std::string_view server_id,
                                                                   const std::atomic<bool>& stop, Question question);

}  // namespace vantrel::game::extensions
