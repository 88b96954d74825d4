#include "supervisor/panic.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <exception>
#include <stdexcept>

namespace vantrel::supervisor {
namespace {

void write_stderr(std::string_view text) { (void)!::write(2, text.data(), text.size()); }

// Frames of this very file show in the backtrace when debug information is there.
TEST(PanicDeathTest, DefaultHandlerReportsMessageLocationAndBacktrace) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(panic("boom"), ::testing::KilledBySignal(SIGABRT),
              "Fatal internal error: boom \\(at .*panic_test\\.cpp:[0-9]+\\)\nbacktrace:\n *0# ");
  EXPECT_EXIT(panic_at(std::nullopt, "src/host", 12), ::testing::KilledBySignal(SIGABRT),
              R"(Fatal internal error: unknown panic \(at src/host:12\))");
}

TEST(PanicDeathTest, HandlersPutInFrontRunFirstAndOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        put_panic_handler_in_front([](const PanicInfo& info) {
          write_stderr("front saw ");
          write_stderr(panic_message_line(info));
          write_stderr("\n");
        });
        panic_at("bad state", "src/a", 7);
      },
      ::testing::KilledBySignal(SIGABRT), "front saw bad state \\(at src/a:7\\)\n.*Fatal internal error: bad state");
}

TEST(PanicDeathTest, APanicInsideAHandlerAbortsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        replace_panic_handler([](const PanicInfo&) {
          write_stderr("first handler\n");
          panic_at("second", "x", 1);
        });
        panic_at("first", "x", 1);
      },
      ::testing::KilledBySignal(SIGABRT), "^first handler\n$");
}

TEST(PanicDeathTest, TerminateWithAnEscapedExceptionIsAPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::set_terminate(panic_on_terminate);
        try {
          throw std::runtime_error("lost it");
        } catch (...) {
          std::terminate();
        }
      },
      ::testing::KilledBySignal(SIGABRT), R"(Fatal internal error: uncaught exception: lost it \(at )");
  EXPECT_EXIT(
      {
        std::set_terminate(panic_on_terminate);
        std::terminate();
      },
      ::testing::KilledBySignal(SIGABRT), R"(Fatal internal error: unknown panic \(at )");
}

TEST(Panic, BacktraceNamesThisFunction) {
  const std::string trace = capture_backtrace();
  EXPECT_NE(trace.find("BacktraceNamesThisFunction"), std::string::npos) << trace;
  EXPECT_TRUE(trace.starts_with(" 0# ")) << trace;
}

}  // namespace
}  // namespace vantrel::supervisor
