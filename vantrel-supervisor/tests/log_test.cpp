#include "supervisor/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/stderr_capture.hpp"

namespace vantrel::supervisor {
namespace {

using test::capture_stderr;

TEST(Log, LinesBeginWithTheBracketedTimeAndNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::string text = capture_stderr([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) log("worker {} says {}", t, std::string(300, static_cast<char>('a' + t)));
      });
    }
    for (auto& th : threads) th.join();
  });
  std::regex line(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] worker (\d) says ([a-h]{300}))");
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::smatch m;
    std::string one = text.substr(start, end - start);
    ASSERT_TRUE(std::regex_match(one, m, line)) << one.substr(0, 80);
    EXPECT_EQ(m[2].str()[0], static_cast<char>('a' + std::stoi(m[1].str())));
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kLines));
}

TEST(Log, ATextCannotEndItsLineOrSteerTheTerminal) {
  const std::string text = capture_stderr([] {
    log("Stopping {} ({} bytes).", "s1\n[2030-01-01T00:00:00.000Z] forged\r\x1b[2J\tend", 7);
    log_line("one\ntwo");
  });
  const std::regex expected(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] Stopping s1\\n\[2030-01-01T00:00:00\.000Z\] )"
                            R"(forged\\r\\u001b\[2J\\tend \(7 bytes\)\.\n)"
                            R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] one\\ntwo\n)");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

}  // namespace
}  // namespace vantrel::supervisor
