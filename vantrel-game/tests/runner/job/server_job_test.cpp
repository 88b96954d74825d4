// Server jobs that end before a server runs: fetches, refusals and stops, each on a real
// `game-lifecycle` thread.
#include "game/runner/job/server_job.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "game/protocol/event.hpp"
#include "game/runner/folder/runtime_lock.hpp"
#include "support/child_lines.hpp"
#include "support/server_job_harness.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::runner {
namespace {

namespace fs = std::filesystem;
namespace ev = protocol::event;
using protocol::Event;
using testing::ArchiveServer;
using testing::events_of;
using testing::FixtureGame;
using testing::JobRun;

class ServerJob : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path runtime_root = dir / "runtimes" / "games";

  protocol::command::Fetch fetch_request() {
    protocol::command::Fetch fetch;
    fetch.server_id = "srv-1";
    fetch.runtime_root = runtime_root.string();
    fetch.licence_accepted = true;
    return fetch;
  }

  protocol::command::Start start_request() {
    protocol::command::Start start;
    start.server_id = "srv-1";
    start.server_dir = (dir / "server").string();
    start.runtime_root = runtime_root.string();
    start.licence_accepted = true;
    start.runtime_fetched = true;
    return start;
  }

  // No server runs in these jobs, so the port is never opened.
  static core::descriptor::GameDescriptor descriptor(FixtureGame game = {}) {
    game.port = 27015;
    return testing::admitted_descriptor(testing::fixture_game_descriptor(game));
  }
};

TEST_F(ServerJob, FetchEndsWithFetchCompleteAndTheStoppedState) {
  ArchiveServer archive(dir / "server.zip");
  JobRun run(descriptor(archive.game), fetch_request());
  run.start();
  run.finish();

  const auto events = run.events();
  const auto tags = testing::event_tags(events);
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(tags.back(), "fetch-complete");
  for (std::size_t i = 0; i + 1 < tags.size(); ++i) EXPECT_EQ(tags[i], "fetch-progress");
  const auto complete = events_of<ev::FetchComplete>(events).at(0);
  EXPECT_EQ(complete.server_id, "srv-1");
  EXPECT_EQ(complete.runtime_dir, (runtime_root / "fixture").string());
  EXPECT_FALSE(complete.build_id.empty());
  EXPECT_TRUE(fs::is_regular_file(runtime_root / "fixture" / "bin" / "server"));
  EXPECT_EQ(run.state(), run_state::stopped);
  // The runtime is free again once the job is over.
  EXPECT_TRUE(lock_game_runtime(fs::canonical(runtime_root), descriptor()).has_value());
}

TEST_F(ServerJob, StopDuringTheDownloadEndsStoppedWithoutAnError) {
  ArchiveServer archive(dir / "server.zip", 16);
  JobRun run(descriptor(archive.game), fetch_request());
  run.start();
  // The download has begun and hangs after its first bytes.
  ASSERT_TRUE(test::eventually([&] { return !archive.files.requests_to("/fixture/server.zip").empty(); }));
  run.request_stop();
  run.finish();

  const auto events = run.events();
  EXPECT_TRUE(events_of<ev::Error>(events).empty());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), Event(ev::ServerStopped{.server_id = "srv-1"}));
  EXPECT_EQ(run.state(), run_state::stopped);
}

TEST_F(ServerJob, RefusalsAreOneErrorThenCrashed) {
  struct Case {
    const char* name;
    std::function<void(protocol::command::Start&)> change;
    RunnerError error;
  };
  const std::vector<Case> cases = {
      {"no runtime root", [](auto& s) { s.runtime_root.clear(); },
       RunnerError{RunnerErrorCode::spawn_failed, "Choose a folder for this server."}},
      {"nothing downloaded yet", [](auto&) {},
       RunnerError{RunnerErrorCode::fetch_failed,
                   "This game's server has not been downloaded yet. Try starting it again."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::command::Start start = start_request();
    c.change(start);
    JobRun run(descriptor(), start);
    run.start();
    run.finish();
    EXPECT_EQ(run.events(),
              (std::vector<Event>{ev::Error{
                  .server_id = "srv-1", .code = std::string(code_text(c.error.code)), .message = c.error.message}}));
    EXPECT_EQ(run.state(), run_state::crashed);
  }
}

TEST_F(ServerJob, LeftoverSaveLinkRefusesFetchesAndStartsUntilRemoved) {
  FixtureGame game;
  game.save_mount = true;
  fs::create_directories(runtime_root / "fixture");
  fs::create_directory_symlink(dir / "elsewhere", runtime_root / "fixture" / "Saves");
  const Event refusal = ev::Error{
      .server_id = "srv-1",
      .code = "fetch_failed",
      .message = "A save mount location already exists in the runtime. Move or recover it before updating this game."};
  for (const JobRequest& request : {JobRequest(fetch_request()), JobRequest(start_request())}) {
    JobRun run(descriptor(game), request);
    run.start();
    run.finish();
    EXPECT_EQ(run.events(), std::vector<Event>{refusal});
    EXPECT_EQ(run.state(), run_state::crashed);
  }
  // The dangling link is left for the player to move.
  EXPECT_TRUE(fs::is_symlink(runtime_root / "fixture" / "Saves"));
}

TEST_F(ServerJob, RuntimeHeldByAnotherJobIsBusy) {
  fs::create_directories(runtime_root);
  auto held = lock_game_runtime(fs::canonical(runtime_root), descriptor());
  ASSERT_TRUE(held.has_value());
  JobRun run(descriptor(), start_request());
  run.start();
  run.finish();
  EXPECT_EQ(
      run.events(),
      (std::vector<Event>{ev::Error{.server_id = "srv-1", .code = "busy", .message = "This runtime is in use."}}));
  EXPECT_EQ(run.state(), run_state::crashed);
}

TEST_F(ServerJob, RefusalAfterAStopIsReportedAsStopped) {
  JobRun run(descriptor(), start_request());
  run.stop->store(true);
  run.start();
  run.finish();
  EXPECT_EQ(run.events(), (std::vector<Event>{ev::ServerStopped{.server_id = "srv-1"}}));
  EXPECT_EQ(run.state(), run_state::stopped);
}

}  // namespace
}  // namespace vantrel::game::runner
