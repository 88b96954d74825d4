#include "supervisor/java_runtime/ensure_java.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support/zulu_service.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class EnsureJava : public ::testing::Test {
 protected:
  test::TestNetworkScope network;
  test::ZuluService zulu;
  test::TempDir dir;
  fs::path root = dir / "runtimes/java";
  std::mutex lock;  // guards lines
  std::vector<std::string> lines;

  std::expected<fs::path, std::string> ensure(std::uint32_t major, bool jdk,
                                              std::optional<fs::path> supplied = std::nullopt) {
    return ensure_java_runtime(
        JavaRuntimeRequest{root, std::move(supplied)}, major, jdk,
        [this](std::string_view line) {
          std::lock_guard guard(lock);
          lines.emplace_back(line);
        },
        [] { return false; });
  }
  fs::path supplied_java(std::uint32_t major) {
    const fs::path java = dir / "app/java/bin/java";
    fs::create_directories(java.parent_path());
    test::write_file(java, test::fixture_java_script(major));
    fs::permissions(java, static_cast<fs::perms>(0755));
    return java;
  }
};

TEST_F(EnsureJava, TheApplicationsJavaServesARuntimeRequestOfItsVersion) {
  const fs::path supplied = supplied_java(17);
  EXPECT_EQ(ensure(17, false, supplied), supplied);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(zulu.server.requests().size(), 0u);
}

TEST_F(EnsureJava, ADownloadedJavaIsInstalledOnceAndThenReused) {
  auto first = ensure(17, false, supplied_java(21));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, root / "java-17/zulu17.50.19-ca-jdk17.0.11-linux_x64/bin/java");
  EXPECT_EQ(lines, std::vector<std::string>{"[Vantrel] Downloading Java 17 runtime, this may take a moment..."});
  EXPECT_TRUE(fs::exists(root / "java-17.lock"));
  EXPECT_FALSE(fs::exists(root / "java-17.extracting"));
  EXPECT_FALSE(fs::exists(root / zulu.name));

  auto again = ensure(17, false);
  EXPECT_EQ(again, first);
  EXPECT_EQ(zulu.archive_requests(), 1u);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(EnsureJava, ADevelopmentKitNeverComesFromTheApplication) {
  auto jdk = ensure(17, true, supplied_java(17));
  ASSERT_TRUE(jdk.has_value()) << jdk.error();
  EXPECT_TRUE(jdk->string().starts_with((root / "java-17-jdk").string())) << *jdk;
  EXPECT_EQ(lines, std::vector<std::string>{"[Vantrel] Downloading the Java 17 JDK to build the server..."});
  const auto listing = zulu.server.requests_to("/metadata/v1/zulu/packages");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_TRUE(listing[0].target.ends_with("java_package_type=jdk&page_size=1"));
}

TEST_F(EnsureJava, CallersAskingAtOnceShareOneDownload) {
  zulu.server.route("/zulu/" + zulu.name, [this](const test::FixtureRequest& request) {
    test::FixtureReply reply = test::ranged_reply(test::FixtureBody::text(zulu.archive), request);
    reply.delay = 300ms;
    return reply;
  });
  std::vector<std::expected<fs::path, std::string>> results(3);
  std::vector<std::thread> callers;
  for (auto& result : results) {
    callers.emplace_back([&] { result = ensure(17, false); });
  }
  for (auto& caller : callers) caller.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, *results[0]);
  }
  EXPECT_EQ(zulu.archive_requests(), 1u);
}

TEST_F(EnsureJava, ARootThatCannotBeMadeIsReported) {
  test::write_file(dir / "runtimes", "a file where the folder should be");
  auto java = ensure(17, false);
  ASSERT_FALSE(java.has_value());
  EXPECT_TRUE(java.error().starts_with("The Java folder cannot be created: ")) << java.error();
}

}  // namespace
}  // namespace vantrel::supervisor
