// The Palworld extension against the test support's HTTP fixture playing Palworld's REST
// administration API (Basic admin:<password>, its four endpoints, errors on demand).
#include "game/extensions/palworld/palworld_admin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_fixture.hpp"

namespace vantrel::game::extensions::palworld {
namespace {

using core::json::Value;
using runner::RunnerErrorCode;
using supervisor::LocalRequest;
using test::FixtureReply;
using test::FixtureRequest;

// Palworld's REST API on a plain HTTP port, answering as the test says.
class PalworldRestApi {
 public:
  PalworldRestApi() {
    for (const char* path : {"/v1/api/info", "/v1/api/save", "/v1/api/shutdown", "/v1/api/players"}) {
      api.route(path, [this, path = std::string(path)](const FixtureRequest& request) {
        if (request.header("authorization") != "Basic YWRtaW46cHc=") return FixtureReply::text(401, "");
        std::lock_guard guard(lock);
        auto scripted = answers.find(path);
        if (scripted != answers.end()) return scripted->second;
        if (path == "/v1/api/info") return FixtureReply::text(200, R"({"version":"v0.4","servername":"x"})");
        if (path == "/v1/api/players") return FixtureReply::text(200, R"({"players":[]})");
        return FixtureReply::text(200, "");
      });
    }
  }

  void answer(const std::string& path, FixtureReply reply) {
    std::lock_guard guard(lock);
    answers[path] = std::move(reply);
  }

  [[nodiscard]] std::vector<std::string> paths() const {
    std::vector<std::string> seen;
    for (const auto& request : api.requests()) seen.push_back(request.method + " " + request.path);
    return seen;
  }

  test::HttpFixture api;

 private:
  std::mutex lock;  // guards answers
  std::map<std::string, FixtureReply> answers;
};

class PalworldAdmin : public ::testing::Test {
 protected:
  PalworldRestApi server;
  Value config = Value::object();
  std::vector<std::string> said;

  [[nodiscard]] ResolvedAccess access() const {
    return ResolvedAccess{.ports = {{"rest", server.api.port()}}, .secrets = {{"admin", "pw"}}};
  }
  [[nodiscard]] AccessContext asked() const {
    return AccessContext{
        .extension_name = "palworld", .config = config, .server_id = "srv-p", .access = access(), .give_up = [] {
          return false;
        }};
  }
  std::expected<void, RunnerError> stop() {
    return palworld_stop(StopContext{.extension_name = "palworld",
                                     .config = config,
                                     .server_id = "srv-p",
                                     .access = access(),
                                     .give_up = [] { return false; },
                                     .say = [this](std::string_view text) { said.emplace_back(text); }});
  }
};

TEST_F(PalworldAdmin, ReadyWhenTheInfoEndpointAnswers) {
  auto ready = palworld_ready(asked());
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(*ready);
  server.answer("/v1/api/info", FixtureReply::text(503, "starting"));
  ready = palworld_ready(asked());
  ASSERT_TRUE(ready.has_value());
  EXPECT_FALSE(*ready);
  EXPECT_EQ(server.api.requests().back().header("authorization"), "Basic YWRtaW46cHc=");
}

TEST_F(PalworldAdmin, AStopSavesTheWorldThenAsksForTheShutdown) {
  ASSERT_TRUE(stop().has_value());
  EXPECT_EQ(said, std::vector<std::string>{"Palworld saved the world"});
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"POST /v1/api/save", "POST /v1/api/shutdown"}));
  const auto requests = server.api.requests();
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[1].body, R"({"message":"The server is shutting down.","waittime":1})");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");

  config = Value{{"shutdownMessage", "Back soon"}, {"shutdownWait", 7}};
  ASSERT_TRUE(stop().has_value());
  EXPECT_EQ(server.api.requests().back().body, R"({"message":"Back soon","waittime":7})");
}

TEST_F(PalworldAdmin, AStopThatPalworldRefusesSaysWhy) {
  struct Case {
    const char* path;
    int status;
    std::string message;
    std::vector<std::string> paths;
    std::vector<std::string> said;
  };
  const std::vector<Case> cases{
      {"/v1/api/save",
       401,
       "Palworld did not accept the admin password when asked to save the world. Check that its settings file carries "
       "the same password.",
       {"POST /v1/api/save"},
       {}},
      {"/v1/api/save", 500, "Palworld answered 500 when asked to save the world.", {"POST /v1/api/save"}, {}},
      {"/v1/api/shutdown",
       403,
       "Palworld did not accept the admin password when asked to shut down. Check that its settings file carries the "
       "same password.",
       {"POST /v1/api/save", "POST /v1/api/shutdown"},
       {"Palworld saved the world"}},
      {"/v1/api/shutdown",
       503,
       "Palworld answered 503 when asked to shut down.",
       {"POST /v1/api/save", "POST /v1/api/shutdown"},
       {"Palworld saved the world"}},
  };
  for (const Case& c : cases) {
    server.answer(c.path, FixtureReply::text(c.status, ""));
    said.clear();
    const std::size_t before = server.api.requests().size();
    auto stopped = stop();
    ASSERT_FALSE(stopped.has_value()) << c.message;
    EXPECT_EQ(stopped.error(), (RunnerError{RunnerErrorCode::extension_failed, c.message}));
    std::vector<std::string> paths = server.paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()), c.paths);
    EXPECT_EQ(said, c.said);
    server.answer(c.path, FixtureReply::text(200, ""));
  }
}

TEST_F(PalworldAdmin, PlayersAreReadFromTheirListAndTheirUserIds) {
  server.answer("/v1/api/players", FixtureReply::text(200, R"({"players":[
                    {"name":" Alice ","userId":"steam_123456","level":3},
                    {"name":"Bob","userId":"gdk_AB12"},
                    {"name":"","userId":"steam_1"},
                    {"name":"Cy"},
                    {"name":"Di","userId":"steam_12_34"},
                    {"name":"Ed","userId":"epic_1"},
                    {"name":"Flo","userId":"steam_"},
                    {"name":"Gus","userId":7},
                    {"name":"   "},
                    "Hal",
                    {"userId":"steam_9"}]}
                  )"));
  auto players = palworld_players(asked());
  ASSERT_TRUE(players.has_value()) << players.error().message;
  EXPECT_EQ(*players, (std::vector<protocol::PlayerEntry>{{"Alice", "123456", "steam"},
                                                          {"Bob", "AB12", "xbox"},
                                                          {"Cy", std::nullopt, std::nullopt},
                                                          {"Di", std::nullopt, std::nullopt},
                                                          {"Ed", std::nullopt, std::nullopt},
                                                          {"Flo", std::nullopt, std::nullopt},
                                                          {"Gus", std::nullopt, std::nullopt}}));
}

TEST_F(PalworldAdmin, AnswersAboutPlayersThatCannotBeUsed) {
  const std::string unreadable = "Palworld's answer about who was playing could not be read.";
  struct Case {
    FixtureReply reply;
    std::string message;
  };
  const std::vector<Case> cases{
      {FixtureReply::text(200, R"({"players":{"name":"Ann"}})"), unreadable},
      {FixtureReply::text(200, "Ann, Bob"), unreadable},
      {FixtureReply::text(200, R"([{"name":"Ann"}])"), unreadable},
      {FixtureReply::text(200, R"({"count":0})"), unreadable},
      {FixtureReply::text(500, R"({"players":[]})"), "Palworld answered 500 when asked who was playing."},
  };
  for (const Case& c : cases) {
    server.answer("/v1/api/players", c.reply);
    auto players = palworld_players(asked());
    ASSERT_FALSE(players.has_value()) << c.message;
    EXPECT_EQ(players.error(), (RunnerError{RunnerErrorCode::extension_failed, c.message}));
  }
  server.answer("/v1/api/players", FixtureReply::text(200, "{\"players\":[]}\n \n"));
  EXPECT_EQ(palworld_players(asked()), std::vector<protocol::PlayerEntry>{});
}

// The REST port and password are named by the settings; another name reaches nothing.
TEST_F(PalworldAdmin, TheSettingsNameThePortAndThePassword) {
  config = Value{{"restPort", "admin-api"}, {"adminSecret", "adminPassword"}};
  auto ready = palworld_ready(asked());
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().message,
            "This game tried to reach a part of its server Vantrel does not allow, so it was not contacted.");
  EXPECT_TRUE(server.api.requests().empty());
  const LocalRequest credited = palworld_admin_credentials(LocalRequest{.path = "/v1/api/info"}, "adminPassword");
  ASSERT_TRUE(credited.credentials.has_value());
  EXPECT_EQ(credited.credentials->user, "admin");
  EXPECT_EQ(credited.credentials->secret, "adminPassword");
}

}  // namespace
}  // namespace vantrel::game::extensions::palworld
