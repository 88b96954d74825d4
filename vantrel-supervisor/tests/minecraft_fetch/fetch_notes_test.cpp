// The notes the blocking HTTP routines give while a scope collects them: each fetch named
// once, each retry with its pause, and nothing outside a scope.
#include "supervisor/minecraft_fetch/fetch_notes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "supervisor/minecraft_fetch/download_to_file.hpp"
#include "supervisor/minecraft_fetch/http_get.hpp"
#include "support/http_fixture.hpp"
#include "support/pause_recorder.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

using test::FixtureReply;
using test::FixtureRequest;

class FetchNotesTest : public ::testing::Test {
 protected:
  test::TestNetworkScope network;
  test::PauseRecorder pauses;
  test::HttpFixture tls{test::shared_test_ca().server};
  std::string document = "files.example.test:" + std::to_string(tls.port());
  std::vector<std::string> notes;

  std::string url(std::string_view path) { return tls.url(path, "files.example.test"); }
  // A path that answers 503 `failures` times, then `body`; Retry-After as given.
  void busy_then(const std::string& path, int failures, std::string body, std::string retry_after = "") {
    auto calls = std::make_shared<std::atomic<int>>(0);
    tls.route(path, [calls, failures, body, retry_after](const FixtureRequest&) {
      if (++*calls <= failures) {
        auto reply = FixtureReply::text(503, "busy");
        if (!retry_after.empty()) reply.with_header("Retry-After", retry_after);
        return reply;
      }
      return FixtureReply::text(200, body);
    });
  }
};

TEST_F(FetchNotesTest, EachFetchIsNamedAndEachRetryToldWithItsPause) {
  busy_then("/doc.json", 2, "{}");
  busy_then("/never.json", 4, "{}");
  busy_then("/server.jar", 1, "jar bytes", "0");
  test::TempDir dir;
  {
    const FetchNotes scope([this](std::string_view line) { notes.emplace_back(line); });
    ASSERT_TRUE(http_get_json(url("/doc.json"), {}).has_value());
    EXPECT_FALSE(http_get_text(url("/never.json"), {}).has_value());
    ASSERT_TRUE(http_download_to_file(url("/server.jar"), dir / "server.jar", std::nullopt, {}).has_value());
  }
  const std::string doc = "[Vantrel] Fetching " + document + "/doc.json";
  const std::string never = "[Vantrel] Fetching " + document + "/never.json";
  const std::string jar = "[Vantrel] Fetching " + document + "/server.jar";
  EXPECT_EQ(notes, (std::vector<std::string>{
                       doc + "...",
                       doc + " failed (attempt 1 of 4); trying again in 2 s.",
                       doc + " failed (attempt 2 of 4); trying again in 5 s.",
                       never + "...",
                       never + " failed (attempt 1 of 4); trying again in 2 s.",
                       never + " failed (attempt 2 of 4); trying again in 5 s.",
                       never + " failed (attempt 3 of 4); trying again in 10 s.",
                       jar + "...",
                       jar + " failed (attempt 1 of 4); trying again now.",
                   }));

  // Without a scope the routines say nothing; a scope inside another gives the notes back.
  notes.clear();
  ASSERT_TRUE(http_get_json(url("/doc.json"), {}).has_value());
  std::vector<std::string> inner;
  {
    const FetchNotes outer([this](std::string_view line) { notes.emplace_back(line); });
    {
      const FetchNotes nested([&inner](std::string_view line) { inner.emplace_back(line); });
      ASSERT_TRUE(http_get_json(url("/doc.json"), {}).has_value());
    }
    ASSERT_TRUE(http_get_text(url("/doc.json"), {}).has_value());
  }
  EXPECT_EQ(inner, std::vector<std::string>{doc + "..."});
  EXPECT_EQ(notes, std::vector<std::string>{doc + "..."});
}

}  // namespace
}  // namespace vantrel::supervisor
