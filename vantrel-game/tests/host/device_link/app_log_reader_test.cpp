#include "game/host/device_link/app_log_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "supervisor/errors/app_logs.hpp"
#include "support/child_lines.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::host_device_link {
namespace {

constexpr std::size_t kCollectBuffer = 2 * 1024 * 1024;

// Distinct bytes at every position, so a tail taken from the wrong place shows.
std::string numbered_bytes(std::size_t size, char salt) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('!' + (i * 7 + static_cast<std::size_t>(salt)) % 90);
  return text;
}

std::string collect(std::size_t capacity) {
  std::vector<char> buffer(capacity);
  const std::int64_t count = read_app_logs(buffer.data(), buffer.size());
  if (count < 0) return "<" + std::to_string(count) + ">";
  return std::string(buffer.data(), static_cast<std::size_t>(count));
}

TEST(AppLogReader, TailsTheLogsWithinTheirShares) {
  test::TempDir dir;
  const std::string small = numbered_bytes(100, 'a');
  test::write_file(dir / "small.log", small);
  set_app_log_sources({.log_paths = {(dir / "small.log").string()}, .renderer_log_path = std::nullopt});
  EXPECT_EQ(collect(kCollectBuffer), small + "\n");

  const std::string main = numbered_bytes(3 * 1024 * 1024, 'm');
  const std::string renderer = numbered_bytes(600 * 1024, 'r') + "\n";
  test::write_file(dir / "main.log", main);
  test::write_file(dir / "renderer.log", renderer);
  set_app_log_sources(
      {.log_paths = {(dir / "main.log").string()}, .renderer_log_path = (dir / "renderer.log").string()});
  const std::string expected = renderer.substr(renderer.size() - 524288) + main.substr(main.size() - 1572864) + "\n";
  const std::string got = collect(kCollectBuffer);
  EXPECT_EQ(got.size(), kCollectBuffer);
  EXPECT_TRUE(got == expected.substr(0, kCollectBuffer)) << "the collected tails differ";

  // Further logs get 1/32 each; missing ones add nothing, and an empty one only the line
  // feed the text may lack.
  test::write_file(dir / "empty.log", "");
  set_app_log_sources({.log_paths = {(dir / "small.log").string(), (dir / "empty.log").string(),
                                     (dir / "missing.log").string(), (dir / "main.log").string()},
                       .renderer_log_path = (dir / "missing-renderer.log").string()});
  EXPECT_EQ(collect(3200), small + "\n" + main.substr(main.size() - 100) + "\n");
  set_app_log_sources({.log_paths = {(dir / "empty.log").string()}, .renderer_log_path = std::nullopt});
  EXPECT_EQ(collect(64), "\n");
}

TEST(AppLogReader, NothingToReadWithoutALogPath) {
  set_app_log_sources({});
  EXPECT_EQ(collect(64), "<-1>");
  set_app_log_sources({.log_paths = {}, .renderer_log_path = "/tmp/renderer.log"});
  EXPECT_EQ(collect(64), "<-1>");
}

TEST(AppLogReader, FeedsTheDevicesLogCollection) {
  test::TempDir dir;
  std::string main;
  for (int i = 0; main.size() < 3 * 1024 * 1024; ++i) main += "main line " + std::to_string(i) + "\n";
  std::string renderer;
  for (int i = 0; i < 100; ++i) renderer += "[r] VantrelWeb: page " + std::to_string(i) + "\n";
  test::write_file(dir / "main.log", main);
  test::write_file(dir / "renderer.log", renderer);
  set_app_log_sources(
      {.log_paths = {(dir / "main.log").string()}, .renderer_log_path = (dir / "renderer.log").string()});
  supervisor::errors::set_app_log_reader(read_app_logs);

  const auto logs = supervisor::errors::collect_app_logs();
  EXPECT_TRUE(logs.renderer_log == renderer);
  const std::string marker = "[earlier lines dropped]\n";
  ASSERT_TRUE(logs.main_log.starts_with(marker));
  const std::string kept = logs.main_log.substr(marker.size());
  EXPECT_LE(kept.size(), supervisor::errors::app_logs_tail_bytes);
  EXPECT_GT(kept.size(), supervisor::errors::app_logs_tail_bytes - 64);
  EXPECT_TRUE(main.ends_with(kept));
  EXPECT_TRUE(kept.starts_with("main line "));
  supervisor::errors::set_app_log_reader({});
}

TEST(AppLogReader, ANewRegistrationDoesNotWaitForASlowReader) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> reading{false};
  supervisor::errors::set_app_log_reader([&, released](char*, std::size_t) -> std::int64_t {
    reading = true;
    released.wait();
    return 0;
  });
  auto collecting = std::async(std::launch::async, [] { return supervisor::errors::collect_app_logs(); });
  ASSERT_TRUE(test::eventually([&] { return reading.load(); }));
  // The slow reader still runs while another takes its place.
  supervisor::errors::set_app_log_reader({});
  EXPECT_EQ(collecting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(supervisor::errors::collect_app_logs().main_log, "This device has no logs to send.");
  release.set_value();
  EXPECT_EQ(collecting.get().main_log, "");
}

}  // namespace
}  // namespace vantrel::game::host_device_link
