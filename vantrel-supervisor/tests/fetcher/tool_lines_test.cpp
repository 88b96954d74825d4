#include "supervisor/fetcher/tool_lines.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vantrel::supervisor {
namespace {

using namespace std::chrono_literals;

// Every line the pump makes of `bytes` written to a pipe and closed.
std::vector<std::string> pumped(const std::string& bytes) {
  auto pipe = make_pipe();
  EXPECT_TRUE(pipe.has_value());
  auto [sender, receiver] = make_line_channel(tool_line_capacity);
  std::thread pump([fd = std::move(pipe->read_end), tx = std::move(sender)]() mutable {
    pump_installer_lines(std::move(fd), std::move(tx));
  });
  std::thread writer([fd = std::move(pipe->write_end), &bytes]() {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  std::vector<std::string> lines;
  for (;;) {
    auto got = receiver.receive_for(30s);
    if (got.outcome != LineReceiver::Outcome::line) {
      EXPECT_EQ(got.outcome, LineReceiver::Outcome::disconnected);
      break;
    }
    lines.push_back(std::move(got.line));
  }
  writer.join();
  pump.join();
  return lines;
}

TEST(PumpInstallerLines, CutsLongLinesAndDropsTheirRest) {
  const std::string exact(tool_line_limit, 'a');
  const std::string over(tool_line_limit + 1, 'b');
  const std::string far_over(3 * tool_line_limit + 7, 'c');
  auto lines = pumped(exact + "\n" + over + "\n" + far_over + "\nafter\n");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], exact);
  EXPECT_EQ(lines[1], std::string(tool_line_limit, 'b') + " [truncated]");
  EXPECT_EQ(lines[2], std::string(tool_line_limit, 'c') + " [truncated]");
  EXPECT_EQ(lines[3], "after");
}

TEST(PumpInstallerLines, LineEndsAndInvalidText) {
  auto lines = pumped("dos line\r\nbare\rcarriage\n\nbad \xff\xfe bytes\nlast without end");
  const std::vector<std::string> expected = {"dos line", "bare\rcarriage", "", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes",
                                             "last without end"};
  EXPECT_EQ(lines, expected);
}

TEST(PumpInstallerLines, StopsWhenTheReceiverIsGone) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  auto channel = make_line_channel(1);
  std::thread pump([fd = std::move(pipe->read_end), tx = std::move(channel.first)]() mutable {
    pump_installer_lines(std::move(fd), std::move(tx));
  });
  ASSERT_EQ(::write(pipe->write_end.get(), "one\ntwo\nthree\n", 14), 14);
  // The pump waits on the full channel until the receiver goes away.
  { LineReceiver gone = std::move(channel.second); }
  pump.join();
}

TEST(DetectTermsPrompt, AsksForAgreementInAnyCase) {
  struct Case {
    std::string line;
    bool prompt;
  };
  const Case cases[] = {
      {"Do You ACCEPT these terms?", true},
      {"Continue? [Y/N]", true},
      {"Please read the Licence Agreement", true},
      {"Steam Subscriber Agreement", true},
      {"Press 'I' to accept", true},
      {"You must accept the EULA", true},
      {"Terms of Service updated", true},
      {"see the terms at the site", false},
      {"downloading 45%", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_terms_prompt(c.line), c.prompt) << c.line;
}

TEST(ParseSignInLine, ReadsTrustedLinksAndTrailingCodes) {
  const core::descriptor::SignIn markers{"accounts.example.com/device", "code:"};
  struct Case {
    std::string line;
    SignInLine expected;
  };
  const Case cases[] = {
      {"Visit https://accounts.example.com/device?user_code=AB12 to sign in",
       {"https://accounts.example.com/device?user_code=AB12", std::nullopt}},
      {"Open HTTPS://login.accounts.example.com/device now",
       {"HTTPS://login.accounts.example.com/device", std::nullopt}},
      // The host is only similar to the trusted site.
      {"Visit https://accounts.example.com.evil.test/accounts.example.com/device", {}},
      {"Visit https://evilaccounts.example.com/device?accounts.example.com/device", {}},
      {"Visit http://accounts.example.com/device", {}},
      {"Enter code: WXYZ-1234", {std::nullopt, "WXYZ-1234"}},
      {"Enter code: WXYZ-1234 within ten minutes", {}},
      {"code:   ", {}},
      {"\x1b[1;32mVisit\x1b[0m \x1b[4mhttps://accounts.example.com/device\x1b[0m code: \x1b[33mQQ77\x1b[0m",
       {"https://accounts.example.com/device", "QQ77"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sign_in_line(c.line, markers), c.expected) << c.line;
  // A marker that names no plain host trusts no link.
  EXPECT_EQ(parse_sign_in_line("https://localhost/device", {"localhost/device", ""}), SignInLine{});
}

TEST(LastNonblankLine, TrimsAndSkipsBlankLines) {
  EXPECT_EQ(last_nonblank_line(std::vector<std::string>{"first", "  1.4.2 \t", " ", ""}), "1.4.2");
  EXPECT_EQ(last_nonblank_line(std::vector<std::string>{" ", "\t"}), std::nullopt);
  EXPECT_EQ(last_nonblank_line(std::vector<std::string>{}), std::nullopt);
}

}  // namespace
}  // namespace vantrel::supervisor
