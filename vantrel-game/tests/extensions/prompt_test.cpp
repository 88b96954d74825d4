#include "game/extensions/prompt.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "game/runner/extension_requests.hpp"
#include "support/child_lines.hpp"
#include "support/event_collector.hpp"

namespace vantrel::game::extensions {
namespace {

using protocol::Event;
using protocol::PromptOption;
using testing::EventCollector;

SignInLink link_to(std::string url) {
  SignInLink link;
  link.url = std::move(url);
  return link;
}

std::vector<std::string> two_hosts(const core::json::Value&) { return {"accounts.example.test", "example.test"}; }

TEST(SignInLink, OnlySecureLinksToTheVendorsHostsAreShown) {
  struct Case {
    std::string url;
    bool shown;
  };
  const std::vector<Case> cases{
      {"https://accounts.example.test/device", true}, {"https://oauth.accounts.example.test/device?user_code=AB", true},
      {"http://accounts.example.test/device", false}, {"https://accounts.example.test.evil.test/device", false},
      {"https://elsewhere.test/device", false},
  };
  for (const auto& c : cases) {
    auto event = check_sign_in_link(&two_hosts, core::json::Value::object(), "srv-1", link_to(c.url));
    EXPECT_EQ(event.has_value(), c.shown) << c.url;
    if (!event) {
      EXPECT_EQ(event.error(), (RunnerError{runner::RunnerErrorCode::extension_failed,
                                            "This game asked to send you to a sign-in page Vantrel does not trust, "
                                            "so it was not shown."}));
    }
  }
  auto with_code = check_sign_in_link(&two_hosts, core::json::Value::object(), "srv-1",
                                      SignInLink{.expires_in_secs = 600,
                                                 .url = "https://example.test/d",
                                                 .code = "ABCD",
                                                 .purpose = protocol::SignInPurpose::download});
  ASSERT_TRUE(with_code.has_value());
  EXPECT_EQ(protocol::format_event_line(*with_code),
            R"({"event":"sign-in","serverId":"srv-1","purpose":"download","url":"https://example.test/d",)"
            R"("code":"ABCD","expiresInSecs":600})"
            "\n");
  auto bare = check_sign_in_link(&two_hosts, core::json::Value::object(), "srv-1", link_to("https://example.test/d"));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(protocol::format_event_line(*bare),
            R"({"event":"sign-in","serverId":"srv-1","purpose":"server","url":"https://example.test/d"})"
            "\n");
}

// A question asked on a thread of its own, as a job thread asks it during a start, and
// answered through the runner's request handling.
class OpenQuestion : public ::testing::Test {
 protected:
  OpenQuestion() : runner_(collector_.sink(), "0123456789ab") {}

  std::future<std::expected<std::string, RunnerError>> ask(Question question, std::string server_id = "srv-1") {
    return std::async(std::launch::async, [this, question = std::move(question), server_id] {
      return ask_question(*runner_.open_prompt, collector_.sink(), server_id, *stop_, question);
    });
  }

  static Question profile_question() {
    return Question{.title = "Which profile hosts the server?",
                    .options = {PromptOption{"p-1", "Ada"}, PromptOption{"p-2", "Grace"}}};
  }

  // The prompt event once it is out.
  protocol::event::Prompt wait_for_prompt(std::size_t count = 1) {
    EXPECT_TRUE(collector_.wait_for(count));
    auto events = collector_.events();
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (const auto* prompt = std::get_if<protocol::event::Prompt>(&*it)) return *prompt;
    }
    ADD_FAILURE() << "no prompt event";
    return {};
  }

  void answer(const std::string& prompt_id, const std::string& value, const std::string& server_id = "srv-1") {
    runner::handle_prompt_answer(runner_, protocol::command::PromptAnswer{server_id, prompt_id, value});
  }

  EventCollector collector_;
  runner::RunnerState runner_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(OpenQuestion, AnOfferedValueAnswersItAndOthersAreRefusedOrIgnored) {
  auto asked = ask(profile_question());
  const auto prompt = wait_for_prompt();
  EXPECT_TRUE(prompt.prompt_id.starts_with("prompt-"));
  EXPECT_EQ(
      protocol::format_event_line(prompt),
      R"({"event":"prompt","serverId":"srv-1","promptId":")" + prompt.prompt_id +
          R"(","kind":"choice","title":"Which profile hosts the server?","options":[{"value":"p-1","label":"Ada"},)"
          R"({"value":"p-2","label":"Grace"}]})"
          "\n");

  answer(prompt.prompt_id, "p-3");  // not offered: refused, the prompt stays open
  ASSERT_TRUE(collector_.wait_for(2));
  EXPECT_EQ(collector_.events()[1],
            Event(protocol::event::Error{
                .server_id = "srv-1", .code = "prompt_invalid", .message = "That is not one of the choices offered."}));
  answer(prompt.prompt_id, "p-1", "srv-2");  // another server: ignored
  answer("prompt-0", "p-1");                 // another prompt: ignored
  EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(collector_.events().size(), 2u);

  answer(prompt.prompt_id, "p-2");
  EXPECT_EQ(asked.get(), "p-2");
  ASSERT_TRUE(collector_.wait_for(3));
  EXPECT_EQ(collector_.events()[2],
            Event(protocol::event::PromptClosed{.server_id = "srv-1", .prompt_id = prompt.prompt_id}));
  std::lock_guard guard(runner_.open_prompt->lock);
  EXPECT_FALSE(runner_.open_prompt->prompt.has_value());
}

TEST_F(OpenQuestion, AStopEndsTheWaitAndStillClosesThePrompt) {
  auto asked = ask(profile_question());
  const auto prompt = wait_for_prompt();
  stop_->store(true);
  auto result = asked.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (RunnerError{runner::RunnerErrorCode::extension_failed, "The start was cancelled."}));
  EXPECT_EQ(collector_.events().back(),
            Event(protocol::event::PromptClosed{.server_id = "srv-1", .prompt_id = prompt.prompt_id}));
}

TEST_F(OpenQuestion, QuestionsAreNumberedInTurnAndOnlyOneIsOpenAtATime) {
  auto first = ask(profile_question());
  const auto open = wait_for_prompt();
  // A second question while one is open, from another server's start: refused unseen.
  auto second = ask_question(*runner_.open_prompt, collector_.sink(), "srv-2", *stop_, profile_question());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, runner::RunnerErrorCode::extension_failed);
  EXPECT_EQ(collector_.events().size(), 1u);

  answer(open.prompt_id, "p-1");
  ASSERT_TRUE(first.get().has_value());
  auto third = ask(profile_question());
  const auto next = wait_for_prompt(3);
  EXPECT_EQ(std::stoul(next.prompt_id.substr(7)), std::stoul(open.prompt_id.substr(7)) + 2)
      << "the refused question took a number too";
  answer(next.prompt_id, "p-2");
  EXPECT_EQ(third.get(), "p-2");
}

TEST_F(OpenQuestion, ChoicesMustBeDistinctAndNamed) {
  const std::vector<std::vector<PromptOption>> bad{
      {},
      {PromptOption{"", "Nobody"}},
      {PromptOption{"same", "One"}, PromptOption{"same", "Two"}},
  };
  for (const auto& options : bad) {
    auto result = ask_question(*runner_.open_prompt, collector_.sink(), "srv-1", *stop_,
                               Question{.title = "Pick", .options = options});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (RunnerError{runner::RunnerErrorCode::extension_failed,
                                           "Vantrel hit a problem getting this game ready. Try starting it again."}));
  }
  EXPECT_TRUE(collector_.events().empty());
}

}  // namespace
}  // namespace vantrel::game::extensions
