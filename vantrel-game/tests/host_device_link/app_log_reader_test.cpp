#include "game/host_device_link/app_log_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vantrel::game::host_device_link {
namespace {

constexpr std::size_t kCollectBuffer = 2 * 1024 * 1024;

// Distinct bytes at every position, so a tail taken from the wrong place shows.
std::string numbered_bytes(std::size_t size, char salt) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('!' + (i * 7 + static_cast<std::size_t>(salt)) % 90);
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
  set_app_log_sources({.log_paths = {(dir / "main.log").string()}, .renderer_log_path = (dir / "renderer.log").string()});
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

}  // namespace
}  // namespace vantrel::game::host_device_link
