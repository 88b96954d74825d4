// The Hytale start against the fake vendor at vendor.test: renewal, the device sign-in,
// the profile choice and the game session, with the sign-in store on real files.
#include "game/extensions/hytale/hytale_sign_in.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/engine/extensions/seal_key.hpp"
#include "core/engine/extensions/sealed_record.hpp"
#include "core/json/write.hpp"
#include "game/extensions/registry.hpp"
#include "game/extensions/store/sign_in_store.hpp"
#include "game/runner/extension_requests.hpp"
#include "game/runner/runner_state.hpp"
#include "support/child_lines.hpp"
#include "support/event_collector.hpp"
#include "support/fake_hytale_vendor.hpp"
#include "support/own_process.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::extensions::hytale {
namespace {

namespace fs = std::filesystem;
namespace ev = protocol::event;
using namespace std::chrono_literals;
using runner::RunnerErrorCode;

const std::string kKey = "5f3c2a1b0e9d8c7b6a594837261504f3e2d1c0b9a8978695a4b3c2d1e0f10203";

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

template <class E>
std::vector<E> events_of(const std::vector<protocol::Event>& events) {
  std::vector<E> found;
  for (const auto& event : events) {
    if (const auto* e = std::get_if<E>(&event)) found.push_back(*e);
  }
  return found;
}

std::vector<std::string> tags_of(const std::vector<protocol::Event>& events) {
  std::vector<std::string> tags;
  for (const auto& event : events) {
    tags.push_back(std::visit([](const auto& e) { return std::string(std::decay_t<decltype(e)>::tag); }, event));
  }
  return tags;
}

class HytaleSignIn : public ::testing::Test {
 protected:
  test::TempDir dir;
  testing::FakeHytaleVendor vendor;
  testing::EventCollector events;
  runner::RunnerState runner{events.sink(), "0123456789ab"};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  core::json::Value settings = vendor.settings();
  fs::path store_folder = dir / "extensions/hytale";
  fs::path server_record = dir / "server/.vantrel/extensions/hytale.json";

  // A vendor's second lasts 50 ms here, unless a test needs the real one.
  static HytaleTimings quick() { return HytaleTimings{.requests = {}, .second = 50ms}; }

  [[nodiscard]] ExtensionContext context() const {
    const ExtensionSpec* spec = extension_by_name("hytale");
    return ExtensionContext{
        .store_folder = store_folder,
        .purpose = "hytale",
        .server_record_path = server_record,
        .vendor_hosts = spec->vendor_hosts(settings),
        .spec = spec,
        .config = settings,
        .descriptor = {},
        .server_id = "srv-h",
        .stop = stop,
        .sink = events.sink(),
        .open_prompt = runner.open_prompt,
    };
  }

  [[nodiscard]] SignInStore store() const {
    return SignInStore{.folder = store_folder, .purpose = "hytale", .spec = extension_by_name("hytale")};
  }
  [[nodiscard]] fs::path store_file() const { return store_folder / "store.bin"; }

  std::expected<PreparedExtension, RunnerError> prepare(const HytaleTimings& timings = quick()) {
    return hytale_prepare(context(), timings);
  }

  // What store.bin holds, opened with the installed key.
  [[nodiscard]] core::json::Value stored() const {
    auto plain = core::extensions::open_sealed_record(test::read_file(store_file()), "hytale");
    EXPECT_TRUE(plain.has_value());
    return core::json::Value::parse(plain.value_or("null"));
  }

  void keep_sealed(const core::json::Value& record) const {
    fs::create_directories(store_folder);
    test::write_file(store_file(), core::extensions::seal_secret(core::json::write_compact(record), "hytale").value());
  }

  // Answers the first prompt with `value` from another thread, as the desktop would.
  std::future<void> answer_prompt_with(std::string value) {
    return std::async(std::launch::async, [this, value = std::move(value)] {
      ASSERT_TRUE(test::eventually([&] { return !events_of<ev::Prompt>(events.events()).empty(); }));
      const ev::Prompt prompt = events_of<ev::Prompt>(events.events()).front();
      runner::handle_prompt_answer(runner, protocol::command::PromptAnswer{prompt.server_id, prompt.prompt_id, value});
    });
  }
};

TEST_F(HytaleSignIn, TheDeviceSignInPollsAtItsIntervalAndKeepsTheSignInSealed) {
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value());
  vendor.set_profiles("a1", core::json::Value::parse(R"({"profiles":[{"uuid":"u1"}]})"));
  vendor.answer_token_pending(2);
  vendor.answer_token(400, {{"error", "slow_down"}});
  vendor.answer_tokens("a1", "r1");
  const std::uint64_t before = unix_now();
  // Long seconds, so that a poll's own time on a busy machine stays well under one.
  auto prepared = prepare(HytaleTimings{.requests = {}, .second = 2s});
  const std::uint64_t after = unix_now();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;

  const auto offered = vendor.calls_to("/device");
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].form, (std::map<std::string, std::string>{{"client_id", "hytale-server"},
                                                                 {"scope", "openid offline auth:server"}}));
  const auto polls = vendor.calls_to("/token");
  ASSERT_EQ(polls.size(), 4u);
  // Each wait starts once the answer before it came, so each gap is the interval (plus the
  // last answer's way back), never a whole one of its seconds more: slow_down adds five.
  const std::vector<std::chrono::milliseconds> gap = {2s, 2s, 2s, 12s};
  for (std::size_t i = 0; i < polls.size(); ++i) {
    const auto after_last = polls[i].at - (i == 0 ? offered[0].at : polls[i - 1].at);
    EXPECT_GE(after_last, gap[i]) << i;
    EXPECT_LT(after_last, gap[i] + 1800ms) << i;
    EXPECT_EQ(polls[i].form,
              (std::map<std::string, std::string>{{"client_id", "hytale-server"},
                                                  {"device_code", "d1"},
                                                  {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}));
  }

  const auto sent = events.events();
  EXPECT_EQ(tags_of(sent), (std::vector<std::string>{"sign-in", "signed-in"}));
  EXPECT_EQ(events_of<ev::SignIn>(sent).at(0), (ev::SignIn{.server_id = "srv-h",
                                                           .purpose = protocol::SignInPurpose::server,
                                                           .url = "https://accounts.vendor.test/device?code=ABCD-EFGH",
                                                           .code = "ABCD-EFGH",
                                                           .expires_in_secs = 600}));

  const core::json::Value record = stored();
  const std::uint64_t issued = record.at("issuedAt").get<std::uint64_t>();
  EXPECT_GE(issued, before);
  EXPECT_LE(issued, after);
  EXPECT_EQ(core::json::write_compact(record),
            R"({"issuedAt":)" + std::to_string(issued) + R"(,"refreshToken":"r1","version":1})");
  EXPECT_EQ(prepared->outputs,
            (std::map<std::string, std::string>{{"identityToken", "i1"}, {"ownerUuid", "u1"}, {"sessionToken", "s1"}}));
}

TEST_F(HytaleSignIn, AProfileChosenByThePersonIsRememberedAndNamesTheAccount) {
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value());
  settings["sessionUrl"] = "https://vendor.test/session//";
  vendor.set_profiles(
      "a1", core::json::Value::parse(R"({"profiles":[{"uuid":"u1","username":"Ann"},{"uuid":"u2","username":"Bo"}]})"));
  vendor.answer_tokens("a1", "r1");
  auto answered = answer_prompt_with("u2");
  auto prepared = prepare();
  answered.get();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;

  const auto prompt = events_of<ev::Prompt>(events.events()).at(0);
  EXPECT_EQ(prompt.title, "Which Hytale profile hosts this server?");
  EXPECT_EQ(prompt.message, "Players will see this server as hosted by that profile.");
  EXPECT_EQ(prompt.options, (std::vector<protocol::PromptOption>{{"u1", "Ann"}, {"u2", "Bo"}}));
  EXPECT_EQ(test::read_file(server_record), "{\n  \"profile\": \"u2\"\n}");
  EXPECT_EQ(stored().at("account"), "Bo");

  const auto sessions = vendor.calls_to("/session/new");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].body, R"({"uuid":"u2"})");
  EXPECT_EQ(sessions[0].authorization, "Bearer a1");
  EXPECT_EQ(vendor.calls_to("/profiles").at(0).authorization, "Bearer a1");

  ExtensionRun run;
  run.spec = extension_by_name("hytale");
  run.outputs = prepared->outputs;
  EXPECT_EQ(run.outputs.at("ownerUuid"), "u2");
  EXPECT_EQ(extension_secret_outputs(run), (std::vector<std::string>{"i1", "s1"}));
}

TEST_F(HytaleSignIn, AKeptSignInIsRenewedWithoutAskingAnything) {
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value());
  keep_sealed({{"account", "Bo"}, {"issuedAt", 5}, {"refreshToken", "r0"}, {"version", 1}});
  fs::create_directories(server_record.parent_path());
  test::write_file(server_record, R"({"profile":"u2"})");
  vendor.set_profiles(
      "a1", core::json::Value::parse(R"({"profiles":[{"uuid":"u1","username":"Ann"},{"uuid":"u2","username":"Bo"}]})"));
  vendor.answer_tokens("a1", "r1");
  const std::uint64_t before = unix_now();
  auto prepared = prepare();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;

  EXPECT_TRUE(events.events().empty()) << "no sign-in, no question";
  EXPECT_TRUE(vendor.calls_to("/device").empty());
  EXPECT_EQ(vendor.calls_to("/token").at(0).form,
            (std::map<std::string, std::string>{
                {"client_id", "hytale-server"}, {"grant_type", "refresh_token"}, {"refresh_token", "r0"}}));
  const core::json::Value record = stored();
  EXPECT_EQ(record.at("refreshToken"), "r1");
  EXPECT_EQ(record.at("account"), "Bo");
  EXPECT_GE(record.at("issuedAt").get<std::uint64_t>(), before);
  EXPECT_EQ(prepared->outputs.at("ownerUuid"), "u2");
}

// The vendor no longer knows the kept sign-in: it is dropped, and the person signs in anew
// within the same start.
TEST_F(HytaleSignIn, ASignInTheVendorDroppedIsReplacedInTheSameStart) {
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value());
  keep_sealed({{"issuedAt", 5}, {"refreshToken", "r0"}, {"version", 1}});
  vendor.answer_token(400, {{"error", "invalid_grant"}});
  vendor.answer_token_pending(1);
  vendor.answer_tokens("a1", "r1");
  auto running = std::async(std::launch::async, [this] { return prepare(HytaleTimings{}); });
  ASSERT_TRUE(test::eventually([&] { return !events_of<ev::SignIn>(events.events()).empty(); }));
  EXPECT_FALSE(fs::exists(store_file())) << "dropped before the new sign-in";
  auto prepared = running.get();
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
  EXPECT_EQ(stored().at("refreshToken"), "r1");
}

TEST_F(HytaleSignIn, ARenewalRefusedOtherwiseKeepsTheRecordAsItWas) {
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value());
  keep_sealed({{"issuedAt", 5}, {"refreshToken", "r0"}, {"version", 1}});
  const std::string kept = test::read_file(store_file());
  for (const auto& [status, body] : std::vector<std::pair<int, core::json::Value>>{
           {400, {{"error", "server_error"}}}, {200, {{"access_token", "a1"}}}, {500, nullptr}}) {
    vendor.answer_token(status, body);
    auto prepared = prepare();
    ASSERT_FALSE(prepared.has_value()) << body.dump();
    EXPECT_EQ(prepared.error(),
              (RunnerError{RunnerErrorCode::vendor_unavailable,
                           "Hytale's sign-in service could not be reached, or did not answer as expected. Try again in "
                           "a few minutes."}));
    EXPECT_EQ(test::read_file(store_file()), kept) << body.dump();
  }
  EXPECT_TRUE(vendor.calls_to("/device").empty());
}

// A kept sign-in that this process cannot open (another key, or none) may be good for a
// process that can: a sign-in the person gives up on leaves it as it was.
TEST_F(HytaleSignIn, AKeptSignInThatDoesNotOpenSurvivesACancelledSignIn) {
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value());
  fs::create_directories(store_folder);
  const std::string foreign = std::string("\x02") + std::string(40, '\x5a');
  test::write_file(store_file(), foreign);
  vendor.answer_token_pending(1000);
  auto running = std::async(std::launch::async, [this] { return prepare(); });
  ASSERT_TRUE(test::eventually([&] { return vendor.calls_to("/token").size() >= 2; }));
  stop->store(true);
  ASSERT_EQ(running.wait_for(test::long_wait), std::future_status::ready) << "the stop was not heard";
  auto prepared = running.get();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), (RunnerError{RunnerErrorCode::extension_failed, "The start was cancelled."}));
  EXPECT_EQ(test::read_file(store_file()), foreign);
  EXPECT_EQ(tags_of(events.events()), std::vector<std::string>{"sign-in"});
}

// The seal key, once installed, stays for the life of the process: this suite's tests
// run in a process of their own, where none is installed.
using HytaleSignInWithoutKey = HytaleSignIn;

TEST_F(HytaleSignInWithoutKey, TheSignInLastsOnlyWhileTheProcessRuns) {
  if (!test::in_own_process()) return;
  ASSERT_FALSE(core::extensions::seal_key_installed());
  vendor.answer_tokens("a1", "r1");
  vendor.answer_tokens("a1", "r2");
  ASSERT_TRUE(prepare().has_value());
  EXPECT_FALSE(fs::exists(store_file()));

  auto again = prepare();
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_FALSE(fs::exists(store_file()));
  const auto tokens = vendor.calls_to("/token");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[1].form.at("grant_type"), "refresh_token");
  EXPECT_EQ(tokens[1].form.at("refresh_token"), "r1");
  EXPECT_EQ(vendor.calls_to("/device").size(), 1u);
}

TEST_F(HytaleSignIn, AnswersThatEndTheDeviceSignIn) {
  struct Case {
    int status;
    core::json::Value body;
    RunnerError error;
  };
  const RunnerError expired{
      RunnerErrorCode::sign_in_expired,
      "The Hytale sign-in code expired before it was used. Start the server again for a new one."};
  const RunnerError unavailable{RunnerErrorCode::vendor_unavailable,
                                "Hytale's sign-in service could not be reached, or did not answer as expected. Try "
                                "again in a few minutes."};
  const std::vector<Case> cases{
      {400, {{"error", "expired_token"}}, expired},
      {400,
       {{"error", "access_denied"}},
       {RunnerErrorCode::sign_in_required,
        "The Hytale sign-in was declined, so this server cannot start. Start it again to sign in."}},
      {400, {{"error", "invalid_grant"}}, unavailable},
      {200, {{"access_token", "a1"}}, unavailable},
      {401, "not json", unavailable},
  };
  int n = 0;
  for (const Case& c : cases) {
    store_folder = dir / ("store-" + std::to_string(++n));  // no sign-in kept from the last case
    vendor.answer_token(c.status, c.body);
    auto prepared = prepare();
    ASSERT_FALSE(prepared.has_value()) << c.body.dump();
    EXPECT_EQ(prepared.error(), c.error) << c.body.dump();
    EXPECT_FALSE(events_of<ev::SignedIn>(events.events()).size() > 0u);
  }

  // The code's lifetime ran out before the first poll.
  store_folder = dir / "store-expired";
  vendor.set_device({{"device_code", "d1"},
                     {"user_code", "U"},
                     {"verification_uri", "https://vendor.test/d"},
                     {"expires_in", 0},
                     {"interval", 1}});
  const auto polls = vendor.calls_to("/token").size();
  auto prepared = prepare();
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), expired);
  EXPECT_EQ(vendor.calls_to("/token").size(), polls);
}

TEST_F(HytaleSignIn, ProfilesAndSessionsTheVendorRefuses) {
  struct Case {
    const char* profiles;
    int session_status;
    std::string session_body;
    std::string message;
  };
  const std::vector<Case> cases{
      {R"({"profiles":[]})", 200, "{}", "This Hytale account has no game profile to host a server with."},
      {R"({"profiles":[{"uuid":"u1"}]})", 403, R"({"error":"Server LIMIT reached for accounts that own the game"})",
       "This Hytale account already has as many servers running as it is allowed. Stop one, then try again."},
      {R"({"profiles":[{"uuid":"u1"}]})", 403, "not entitled",
       "This Hytale account does not own Hytale, so it cannot host a server."},
      {R"({"profiles":[{"uuid":"u1"}]})", 403, "",
       "This Hytale account cannot host a server right now: it may not own Hytale, or may already have as many "
       "servers running as it is allowed."},
  };
  int n = 0;
  for (const Case& c : cases) {
    store_folder = dir / ("store-" + std::to_string(++n));
    vendor.answer_tokens("a1", "r1");
    vendor.set_profiles("a1", core::json::Value::parse(c.profiles));
    vendor.set_session(c.session_status, c.session_body);
    auto prepared = prepare();
    ASSERT_FALSE(prepared.has_value()) << c.message;
    EXPECT_EQ(prepared.error(), (RunnerError{RunnerErrorCode::account_not_allowed, c.message}));
  }
}

// A game whose settings send the sign-in anywhere but Hytale's own service is refused
// before anything kept is opened or sent.
TEST_F(HytaleSignIn, SettingsThatSendTheSignInElsewhereAreRefusedFirst) {
  ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value());
  keep_sealed({{"issuedAt", 5}, {"refreshToken", "r0"}, {"version", 1}});
  const std::string kept = test::read_file(store_file());
  for (const char* token_url : {"https://127.0.0.1/token", "https://sessions.example.com/token"}) {
    settings["tokenUrl"] = token_url;
    auto prepared = prepare();
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error(),
              (RunnerError{RunnerErrorCode::extension_failed,
                           "This game's Hytale settings point somewhere other than Hytale's own sign-in service, so "
                           "Vantrel did not send your sign-in there."}));
  }
  EXPECT_TRUE(vendor.calls().empty());
  EXPECT_EQ(test::read_file(store_file()), kept);
  EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace vantrel::game::extensions::hytale
