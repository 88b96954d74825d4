#include "game/runner/request_reader.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "supervisor/unique_fd.hpp"
#include "support/child_lines.hpp"
#include "support/event_collector.hpp"

namespace vantrel::game::runner {
namespace {

using protocol::Command;
using protocol::Event;
using supervisor::ReceiveStatus;
using testing::EventCollector;

constexpr std::size_t kMiB = 1'048'576;

// A reader on its own thread over a pipe, as the worker runs it on standard input.
class ReaderHarness {
 public:
  ReaderHarness() {
    // A socket pair rather than a pipe: a writer whose reader has gone gets an error from
    // send(MSG_NOSIGNAL) instead of a SIGPIPE that would end the test program.
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    read_end_.reset(ends[0]);
    write_end_.reset(ends[1]);
    auto channel = make_request_channel();
    receiver_.emplace(std::move(channel.receiver));
    thread_ = std::thread([this, sender = std::move(channel.sender), sink = collector_.sink()]() mutable {
      run_request_reader(read_end_.get(), std::move(sender), std::move(sink));
      ended_.store(true);
    });
  }
  ~ReaderHarness() {
    if (write_end_) ::shutdown(write_end_.get(), SHUT_WR);  // the reader sees the end
    receiver_.reset();
    if (thread_.joinable()) thread_.join();
    read_end_.reset();
    for (auto& writer : writers_) writer.join();
  }

  // Writes from a thread of its own: a line of a MiB does not fit a socket's buffer.
  void write(std::string text) {
    std::thread writer([fd = write_end_.get(), text = std::move(text)] {
      std::size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;  // the reader stopped reading
        done += static_cast<std::size_t>(n);
      }
    });
    writers_.push_back(std::move(writer));
  }
  void close_input() {
    for (auto& writer : writers_) writer.join();
    writers_.clear();
    write_end_.reset();
  }

  // The commands that reach the loop until the reader ends.
  std::vector<Command> commands_until_end() {
    std::vector<Command> commands;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      auto received = receiver_->receive_until(deadline);
      if (received.status != ReceiveStatus::item) {
        EXPECT_EQ(received.status, ReceiveStatus::disconnected) << "the reader did not end";
        break;
      }
      commands.push_back(std::move(*received.item));
    }
    thread_.join();
    read_end_.reset();  // what the reader left unread now fails to send
    for (auto& writer : writers_) writer.join();
    writers_.clear();
    return commands;
  }

  const EventCollector& events() const { return collector_; }
  void drop_loop() { receiver_.reset(); }
  bool ended() const { return ended_.load(); }

 private:
  supervisor::unique_fd read_end_;
  supervisor::unique_fd write_end_;
  EventCollector collector_;
  std::optional<supervisor::Receiver<Command>> receiver_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
  std::vector<std::thread> writers_;
};

// A status request padded with spaces to exactly `size` bytes, its line feed included.
std::string padded_status_line(std::size_t size) {
  std::string line = R"({"cmd":"status"})";
  line.append(size - line.size() - 1, ' ');
  line.push_back('\n');
  return line;
}

TEST(RequestReader, ALineOfExactlyOneMiBIsReadAndOneByteMoreEndsTheInput) {
  ReaderHarness reader;
  ::testing::internal::CaptureStderr();
  std::string exact = padded_status_line(kMiB);
  ASSERT_EQ(exact.size(), kMiB);
  reader.write(exact + padded_status_line(kMiB + 1) + "{\"cmd\":\"shutdown\"}\n");
  auto commands = reader.commands_until_end();
  std::string diagnostics = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(commands.size(), 1u) << "nothing after the over-long line is read";
  EXPECT_TRUE(std::holds_alternative<protocol::command::Status>(commands[0]));
  EXPECT_NE(diagnostics.find("] Runner command exceeds one MiB.\n"), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find("Ignoring"), std::string::npos);
  EXPECT_TRUE(reader.events().events().empty());
}

TEST(RequestReader, AnOverlongLineWithoutALineFeedEndsTheInputToo) {
  ReaderHarness reader;
  ::testing::internal::CaptureStderr();
  reader.write("{\"cmd\":\"status\"}\n" + std::string(3 * kMiB, ' '));
  auto commands = reader.commands_until_end();
  std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_NE(diagnostics.find("Runner command exceeds one MiB."), std::string::npos);
}

TEST(RequestReader, MalformedLinesGetTheirAnswersAndReadingGoesOn) {
  ReaderHarness reader;
  ::testing::internal::CaptureStderr();
  reader.write(
      "\n"                                                               // empty line
      "   \t \r\n"                                                       // white space only
      "{\"cmd\":\"status\"} trailing\n"                                  // text after the value
      "{\"cmd\":\"console\",\"serverId\":\"s\xff\"}\n"                   // invalid UTF-8
      "{}\n"                                                             // no cmd
      "{\"serverId\":\"srv-1\"}\n"                                       // still no cmd
      "[1,2]\n"                                                          // not an object
      "{\"cmd\":7}\n"                                                    // cmd not a string
      "{\"cmd\":\"stop\"}\n"                                             // known, fields missing
      "{\"cmd\":\"console\",\"serverId\":\"srv-1\",\"reqId\":\"r1\"}\n"  // no command
      "{\"cmd\":\"console\",\"serverId\":\"srv-1\"}\n"                   // no command, no reqId
      "{\"cmd\":\"extension-status\",\"reqId\":\"r2\"}\n"                // no extension
      "{\"cmd\":\"stop\",\"serverId\":\"srv-1\",\"reqId\":\"r3\"}\r\n"   // well formed, CRLF
      "{\"cmd\":\"launch-rockets\",\"serverId\":\"srv-1\"}\n"            // names no request
      "{\"cmd\":\"status\"}");                                           // last line, no line feed
  reader.close_input();
  auto commands = reader.commands_until_end();
  std::string diagnostics = ::testing::internal::GetCapturedStderr();

  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], Command(protocol::command::Stop{.server_id = "srv-1"}));
  EXPECT_TRUE(std::holds_alternative<protocol::command::Unknown>(commands[1]));
  EXPECT_TRUE(std::holds_alternative<protocol::command::Status>(commands[2]));

  std::size_t ignored = 0;
  for (std::size_t at = 0; (at = diagnostics.find("] Ignoring invalid runner JSON.\n", at)) != std::string::npos;
       ++at) {
    ++ignored;
  }
  EXPECT_EQ(ignored, 4u) << diagnostics;

  const std::vector<Event> expected = {
      protocol::event::Error{.code = "descriptor_invalid",
                             .message = "The stop request has missing or invalid fields."},
      protocol::event::Error{.server_id = "srv-1",
                             .code = "descriptor_invalid",
                             .message = "The console request has missing or invalid fields."},
      protocol::event::ConsoleResponse{
          .server_id = "srv-1", .req_id = "r1", .response = "The console request has missing or invalid fields."},
      protocol::event::Error{.server_id = "srv-1",
                             .code = "descriptor_invalid",
                             .message = "The console request has missing or invalid fields."},
      protocol::event::Error{.code = "descriptor_invalid",
                             .message = "The extension-status request has missing or invalid fields.",
                             .req_id = "r2"},
  };
  EXPECT_EQ(reader.events().events(), expected);
}

TEST(RequestReader, TheEndOfInputClosesTheChannel) {
  ReaderHarness reader;
  reader.write("{\"cmd\":\"status\"}\n");
  reader.close_input();
  auto commands = reader.commands_until_end();
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_TRUE(reader.ended());
}

TEST(RequestReader, AnUnreadableInputEndsTheReaderSilently) {
  auto channel = supervisor::make_unbounded_channel<Command>();
  EventCollector collector;
  ::testing::internal::CaptureStderr();
  run_request_reader(-1, std::move(channel.sender), collector.sink());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(channel.receiver.try_receive().status, ReceiveStatus::disconnected);
  EXPECT_TRUE(collector.events().empty());
}

TEST(RequestReader, EndsOnceTheLoopIsGone) {
  ReaderHarness reader;
  reader.drop_loop();
  reader.write("{\"cmd\":\"status\"}\n");
  EXPECT_TRUE(test::eventually([&] { return reader.ended(); }));
}

}  // namespace
}  // namespace vantrel::game::runner
