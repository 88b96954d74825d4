#include "supervisor/fetcher/small_file.hpp"

#include <gtest/gtest.h>

#include "support/http_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using test::FixtureBody;
using test::FixtureRequest;

class SmallFile : public ::testing::Test {
 protected:
  test::TestNetworkScope network;
  test::TempDir dir;
  test::HttpFixture files{test::shared_test_ca().server};
  FetchRequest request;
  std::string label = "files.example.test:" + std::to_string(files.port());

  SmallFile() {
    request.base_folder = dir.path();
    request.progress = [](const FetchProgress&) {};
    request.stop_check = [] { return false; };
  }
  std::string url(std::string_view path) { return files.url(path, "files.example.test"); }
  void serve(std::string path, FixtureBody body) {
    files.route(std::move(path), [body](const FixtureRequest& r) { return test::ranged_reply(body, r); });
  }
  bool no_part_files_left() { return fs::is_empty(dir.path()); }
};

TEST_F(SmallFile, TakesUpToOneMebibyteAndNoMore) {
  const FixtureBody exact = FixtureBody::pattern(small_file_limit);
  serve("/exact", exact);
  serve("/over", FixtureBody::pattern(small_file_limit + 1));
  auto body = fetch_small_file(url("/exact"), request);
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(*body, exact.all());
  EXPECT_TRUE(no_part_files_left());

  auto over = fetch_small_file(url("/over"), request);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), label + " sent far more than a version list or checksum, so Vantrel has not used it.");
  EXPECT_TRUE(no_part_files_left());
}

// Far more than a version list: the transfer itself stops at the limit, so the disk
// never holds the rest (were it read to the end, this would take minutes and gigabytes).
TEST_F(SmallFile, AnEndlessAnswerIsCutOffAtTheLimit) {
  serve("/endless", FixtureBody::pattern(std::uint64_t{64} << 30));
  auto body = fetch_small_file(url("/endless"), request);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error(), label + " sent far more than a version list or checksum, so Vantrel has not used it.");
  EXPECT_TRUE(no_part_files_left());
}

TEST_F(SmallFile, RefusesAddressesThatAreNotPlainHttps) {
  const std::string not_https =
      "this game's installer address is not a secure (https) one, so Vantrel will not download from it.";
  EXPECT_EQ(fetch_small_file(files.url("/x", "files.example.test").replace(0, 5, "http"), request).error(), not_https);
  EXPECT_EQ(fetch_small_file("HTTPS://files.example.test/x", request).error(), not_https);
  EXPECT_EQ(fetch_small_file("https://", request).error(),
            "this game's installer address is not one Vantrel can read.");
  EXPECT_TRUE(files.requests().empty());
}

TEST_F(SmallFile, AFailedDownloadLeavesNoPartFile) {
  auto missing = fetch_small_file(url("/missing"), request);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), label + " did not have the file Vantrel asked for.");
  EXPECT_TRUE(no_part_files_left());
}

}  // namespace
}  // namespace vantrel::supervisor
