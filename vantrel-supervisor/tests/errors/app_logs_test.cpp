#include "supervisor/errors/app_logs.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vantrel::supervisor::errors {
namespace {

AppLogReader reader_of(std::string text, std::int64_t claimed = -2) {
  return [text = std::move(text), claimed](char* buffer, std::size_t capacity) -> std::int64_t {
    const std::size_t count = std::min(capacity, text.size());
    std::memcpy(buffer, text.data(), count);
    return claimed == -2 ? static_cast<std::int64_t>(count) : claimed;
  };
}

TEST(CollectAppLogs, SortsRendererLinesFromTheRest) {
  set_app_log_reader({});
  EXPECT_EQ(collect_app_logs().main_log, "This device has no logs to send.");

  struct Case {
    const char* label;
    AppLogReader reader;
    std::string main_log;
    std::string renderer_log;
  };
  const std::vector<Case> cases = {
      {"failed read", reader_of("x", -1), "This device's logs could not be read.", ""},
      {"nothing", reader_of(""), "", ""},
      {"lines sorted, CR LF and a last line without LF",
       reader_of("boot\r\n[12] VantrelWeb: ready\nVantrelWeb: no space before\n x VantrelWeb:no space after\nend"),
       "boot\nVantrelWeb: no space before\n x VantrelWeb:no space after\nend\n", "[12] VantrelWeb: ready\n"},
      {"invalid bytes", reader_of("caf\xc3 ok\n"), "caf\xef\xbf\xbd ok\n", ""},
      {"a count past the buffer fills it", reader_of("a\n", 3'000'000),
       std::string("a\n") + std::string(1, '\0') + "\n", ""},
  };
  for (const auto& c : cases) {
    set_app_log_reader(c.reader);
    const AppLogs logs = collect_app_logs();
    if (std::string(c.label) == "a count past the buffer fills it") {
      // The zero-filled rest of the buffer is one long last line; its tail starts after
      // the line feed that ends it.
      EXPECT_TRUE(logs.main_log == "[earlier lines dropped]\n") << logs.main_log.size();
      continue;
    }
    EXPECT_EQ(logs.main_log, c.main_log) << c.label;
    EXPECT_EQ(logs.renderer_log, c.renderer_log) << c.label;
  }
  set_app_log_reader({});
}

TEST(AppLogsTail, KeepsTheEndFromAWholeLine) {
  const std::string exact(app_logs_tail_bytes, 'a');
  EXPECT_EQ(app_logs_tail(exact), exact);

  // One byte more: from the start of the next whole line.
  const std::string longer = "a\n" + std::string(app_logs_tail_bytes - 2, 'c') + "\n";
  ASSERT_EQ(longer.size(), app_logs_tail_bytes + 1);
  EXPECT_TRUE(app_logs_tail(longer) == "[earlier lines dropped]\n" + longer.substr(2));

  // No line feed in the kept part: from the first character boundary.
  std::string broken = "\xc3\xa9" + std::string(app_logs_tail_bytes, 'c');
  const std::string cut = app_logs_tail(broken.substr(1));  // starts inside a character
  EXPECT_TRUE(cut == "[earlier lines dropped]\n" + std::string(app_logs_tail_bytes, 'c')) << cut.size();
}

}  // namespace
}  // namespace vantrel::supervisor::errors
