#include "game/extensions/prompt.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "game/extensions/registry.hpp"
#include "supervisor/log.hpp"
#include "supervisor/threads/channel.hpp"
#include "supervisor/vendor_http/trusted_url.hpp"

namespace vantrel::game::extensions {
namespace {

using runner::RunnerErrorCode;

// Numbers the questions of the whole process, from 1.
std::atomic<std::uint64_t> prompt_counter{1};

constexpr auto kAnswerTurn = std::chrono::milliseconds(50);

bool choices_are_distinct_and_named(const std::vector<protocol::PromptOption>& options) {
  if (options.empty()) return false;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i].value.empty()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (options[j].value == options[i].value) return false;
    }
  }
  return true;
}

}  // namespace

std::expected<protocol::event::SignIn, RunnerError> check_sign_in_link(
    std::vector<std::string> (*vendor_hosts)(const core::json::Value& config), const core::json::Value& config,
    std::string_view server_id, const SignInLink& link) {
  const std::vector<std::string> hosts = vendor_hosts != nullptr ? vendor_hosts(config) : std::vector<std::string>{};
  if (!supervisor::is_trusted_https_url(link.url, hosts)) {
    return std::unexpected(
        RunnerError{RunnerErrorCode::extension_failed,
                    "This game asked to send you to a sign-in page Vantrel does not trust, so it was not shown."});
  }
  return protocol::event::SignIn{
      .server_id = std::string(server_id),
      .purpose = link.purpose,
      .url = link.url,
      .code = link.code,
      .expires_in_secs = link.expires_in_secs,
  };
}

std::expected<void, RunnerError> offer_sign_in(const ExtensionContext& context, const SignInLink& link) {
  auto event = check_sign_in_link(context.spec != nullptr ? context.spec->vendor_hosts : nullptr, context.config.get(),
                                  context.server_id, link);
  if (!event) return std::unexpected(std::move(event.error()));
  context.sink(std::move(*event));
  return {};
}

void send_signed_in(const ExtensionContext& context) {
  context.sink(protocol::event::SignedIn{.server_id = context.server_id, .purpose = protocol::SignInPurpose::server});
}

std::expected<std::string, RunnerError> ask_question(runner::PromptSlot& slot, const protocol::EventSink& sink,
                                                     std::string_view server_id, const std::atomic<bool>& stop,
                                                     Question question) {
  if (!choices_are_distinct_and_named(question.options)) {
    supervisor::log_line("An extension asked a question without distinct, non-empty choices.");
    return std::unexpected(extension_problem());
  }
  const std::string prompt_id = fmt::format("prompt-{}", prompt_counter.fetch_add(1));

  auto channel = supervisor::make_unbounded_channel<std::string>();
  {
    std::lock_guard guard(slot.lock);
    if (slot.prompt) {
      // The channel's sending end goes with it; nothing was announced.
      supervisor::log_line("An extension asked a second question while one was open.");
      return std::unexpected(extension_problem());
    }
    std::vector<std::string> values;
    for (const auto& option : question.options) values.push_back(option.value);
    slot.prompt.emplace(runner::OpenPrompt{
        .reply = std::move(channel.sender),
        .server_id = std::string(server_id),
        .prompt_id = prompt_id,
        .values = std::move(values),
    });
  }

  sink(protocol::event::Prompt{
      .server_id = std::string(server_id),
      .prompt_id = prompt_id,
      .kind = "choice",
      .title = std::move(question.title),
      .message = std::move(question.message),
      .options = std::move(question.options),
  });

  std::expected<std::string, RunnerError> answer = std::unexpected(start_cancelled_error());
  for (;;) {
    auto received = channel.receiver.receive_until(std::chrono::steady_clock::now() + kAnswerTurn);
    if (received.status == supervisor::ReceiveStatus::item) {
      answer = std::move(*received.item);
      break;
    }
    // No answer this turn: a stop, or a slot emptied by someone else, ends the wait.
    if (received.status == supervisor::ReceiveStatus::disconnected || stop.load()) break;
  }

  {
    std::lock_guard guard(slot.lock);
    slot.prompt.reset();
  }
  sink(protocol::event::PromptClosed{.server_id = std::string(server_id), .prompt_id = prompt_id});
  return answer;
}

std::expected<std::string, RunnerError> extension_prompt(const ExtensionContext& context, Question question) {
  static const std::atomic<bool> never_stopped{false};
  if (!context.open_prompt) {
    supervisor::log_line("An extension asked a question outside a start.");
    return std::unexpected(extension_problem());
  }
  return ask_question(*context.open_prompt, context.sink, context.server_id,
                      context.stop ? *context.stop : never_stopped, std::move(question));
}

}  // namespace vantrel::game::extensions
