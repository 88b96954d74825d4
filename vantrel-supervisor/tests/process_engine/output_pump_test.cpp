#include "supervisor/process_engine/output_pump.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "support/child_lines.hpp"

namespace vantrel::supervisor {
namespace {

using std::chrono::steady_clock;

const std::string replacement = "\xEF\xBF\xBD";

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Feeds `bytes` through a pump on a real pipe and gives every line it sends.
std::vector<std::string> pumped_lines(const std::string& bytes, std::vector<std::string> secrets = {}) {
  auto pipe = make_pipe();
  EXPECT_TRUE(pipe.has_value());
  if (!pipe) return {};
  auto channel = make_bounded_channel<OutputLine>(output_channel_lines);
  std::thread pump([reader = PipeReader(std::move(pipe->read_end)), sender = std::move(channel.sender),
                    secrets = std::move(secrets)]() mutable {
    pump_child_lines(std::move(reader), std::move(sender), stdout_stream, std::move(secrets));
  });
  std::thread writer([&bytes, fd = std::move(pipe->write_end)] { write_all(fd.get(), bytes); });

  std::vector<std::string> lines;
  while (true) {
    auto received = channel.receiver.receive_until(steady_clock::now() + test::long_wait);
    if (received.status != ReceiveStatus::item) {
      EXPECT_EQ(received.status, ReceiveStatus::disconnected) << "the pump never ended";
      break;
    }
    EXPECT_EQ(received.item->stream, "stdout");
    lines.push_back(received.item->take_text());
  }
  writer.join();
  pump.join();
  return lines;
}

TEST(OutputPump, CutsTerminatesAndDecodesLines) {
  const std::string limit_line(output_line_limit, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"line feed and carriage return go", "abc\r\ndef\n", {"abc", "def"}},
      {"only one carriage return goes", "abc\r\r\n", {"abc\r"}},
      {"a last line without a newline is kept", "abc\nlast", {"abc", "last"}},
      {"an empty line stays", "\n\nx\n", {"", "", "x"}},
      {"a line of exactly the limit is not cut", limit_line + "\nnext\n", {limit_line, "next"}},
      {"a longer line is cut and its rest skipped",
       std::string(20000, 'a') + "\nnext\n",
       {limit_line + " [truncated]", "next"}},
      {"the carriage return goes with the cut", limit_line + "\r\nnext\n", {limit_line + " [truncated]", "next"}},
      {"a cut line at the end of input",
       std::string(40000, 'b'),
       {std::string(output_line_limit, 'b') + " [truncated]"}},
      {"invalid bytes become U+FFFD",
       "ok \xFF\xFE caf\xC3\xA9\n",
       {"ok " + replacement + replacement + " caf\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pumped_lines(c.bytes), c.lines) << c.name;
  }
}

// A line too long to keep is never cut inside a secret, so that no start of one is
// left for the redaction to miss: the cut moves back to where the secret begins.
TEST(OutputPump, CutsClearOfSecrets) {
  const std::size_t limit = output_line_limit;
  const std::string secret = "s3cret-value";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"straddling the cut",
       std::string(limit - 4, 'a') + secret + std::string(50, 'z') + "\nnext\n",
       {std::string(limit - 4, 'a') + " [truncated]", "next"}},
      {"straddling, the line ending before the overhang",
       std::string(limit - 4, 'a') + secret + "\nnext\n",
       {std::string(limit - 4, 'a') + " [truncated]", "next"}},
      {"ending right at the cut",
       std::string(limit - secret.size(), 'a') + secret + "zz\n",
       {std::string(limit - secret.size(), 'a') + secret + " [truncated]"}},
      {"wholly before the cut",
       secret + std::string(limit, 'b') + "\n",
       {secret + std::string(limit - secret.size(), 'b') + " [truncated]"}},
      {"overlapping ones, one straddling",
       std::string(limit - 14, 'c') + "s3cret-s3cret-value" + std::string(9, 'z') + "\n",
       {std::string(limit - 14, 'c') + " [truncated]"}},
      {"a short line is left for the redaction", "x " + secret + " y\n", {"x " + secret + " y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pumped_lines(c.bytes, {secret, "s3cret-s3cret"}), c.lines) << c.name;
  }
  EXPECT_EQ(line_cut_position(std::string(limit + 10, 'q'), {}), limit);
  EXPECT_EQ(line_cut_position(std::string(limit - 1, 'q') + "ab" + std::string(5, 'q'), {"qab", "b"}), limit - 2);
}

TEST(OutputPump, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},  // a whole euro sign
      {"\xE2\x82", replacement},         // a truncated one: one replacement
      {"\xE2\x82x", replacement + "x"},
      {"\xF0\x9F\x98"
       "a",
       replacement + "a"},                                                          // a truncated four-byte sequence
      {"\xED\xA0\x80", replacement + replacement + replacement},                    // a surrogate: no subpart is valid
      {"\xC0\xAF", replacement + replacement},                                      // an overlong form
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // above U+10FFFF
      {"a\x80"
       "b",
       "a" + replacement + "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(console_text_from_bytes(c.bytes), c.text) << testing::PrintToString(c.bytes);
  }
}

// A child that writes faster than the monitor takes lines is held back by the
// bounded channel and its full pipe: what is in flight stays small however much
// it has to say.
TEST(OutputPump, BackPressureReachesTheWriter) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  ASSERT_EQ(::fcntl(pipe->write_end.get(), F_SETFL, O_NONBLOCK), 0);
  auto channel = make_bounded_channel<OutputLine>(output_channel_lines);
  std::thread pump([reader = PipeReader(std::move(pipe->read_end)), sender = std::move(channel.sender)]() mutable {
    pump_child_lines(std::move(reader), std::move(sender), stderr_stream);
  });

  const std::string line = std::string(99, 'z') + "\n";
  constexpr int offered = 100000;
  int accepted = 0;
  while (accepted < offered) {
    const ssize_t n = ::write(pipe->write_end.get(), line.data(), line.size());
    if (n == static_cast<ssize_t>(line.size())) {
      ++accepted;
      continue;
    }
    ASSERT_TRUE(n < 0 && errno == EAGAIN) << "a short write of a 100-byte line";
    // The pipe is full. Room appears only while the pump can still send; once
    // the channel is full too, none appears.
    pollfd writable{pipe->write_end.get(), POLLOUT, 0};
    if (::poll(&writable, 1, 1000) == 0) break;
  }
  // The channel's lines, the one the pump holds, its read buffer and the pipe's
  // 64 KiB.
  EXPECT_LT(accepted, 2000) << "the writer was never held back";

  int received = 0;
  pipe->write_end.reset();
  while (true) {
    auto got = channel.receiver.receive_until(steady_clock::now() + test::long_wait);
    if (got.status != ReceiveStatus::item) break;
    EXPECT_EQ(got.item->text(), line.substr(0, 99));
    EXPECT_EQ(got.item->stream, "stderr");
    ++received;
  }
  pump.join();
  EXPECT_EQ(received, accepted) << "every line written arrives";
}

TEST(OutputPump, EndsWhenTheReceiverIsGone) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  auto channel = make_bounded_channel<OutputLine>(output_channel_lines);
  auto receiver = std::make_unique<Receiver<OutputLine>>(std::move(channel.receiver));
  receiver.reset();
  std::thread pump([reader = PipeReader(std::move(pipe->read_end)), sender = std::move(channel.sender)]() mutable {
    pump_child_lines(std::move(reader), std::move(sender), stdout_stream);
  });
  write_all(pipe->write_end.get(), "first\nsecond\n");
  pump.join();  // returns although the write end is still open
  // The pump closed its end of the pipe on the way out.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  const ssize_t n = ::write(pipe->write_end.get(), "x", 1);
  const int error = errno;
  ::signal(SIGPIPE, previous);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(error, EPIPE);
}

}  // namespace
}  // namespace vantrel::supervisor
