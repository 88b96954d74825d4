#include "supervisor/children/pipe_reader.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace vantrel::supervisor {
namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

TEST(PipeReader, LinesKeepTheirBytesWhileTheReaderReadsOn) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  // Far more than one buffer, so the reader refills while earlier lines are held.
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "line " + std::to_string(i) + "\n";
  std::thread writer([&, fd = std::move(pipe->write_end)] { write_all(fd.get(), input); });

  PipeReader reader(std::move(pipe->read_end));
  std::vector<LineBytes> held;
  for (int i = 0; i < 2000; ++i) {
    LineBytes line;
    auto read = reader.read_line(line, 100);
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(*read, line.bytes().size());
    held.push_back(std::move(line));
  }
  writer.join();
  LineBytes end;
  EXPECT_EQ(reader.read_line(end, 100), 0u) << "end of input";

  std::size_t views = 0;
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(held[i].bytes(), "line " + std::to_string(i) + "\n");
    if (held[i].keeper) ++views;
  }
  EXPECT_GT(views, 0u) << "lines within one read are not copied";
}

TEST(PipeReader, LimitsAndDiscards) {
  auto pipe = make_pipe();
  ASSERT_TRUE(pipe.has_value());
  write_all(pipe->write_end.get(), "abcdefghij\nxyz\ntail");
  pipe->write_end.reset();
  PipeReader reader(std::move(pipe->read_end));

  LineBytes line;
  EXPECT_EQ(reader.read_line(line, 4), 4u);
  EXPECT_EQ(line.bytes(), "abcd") << "at most the limit, without a newline";
  auto discarded = reader.discard_line(3);
  ASSERT_TRUE(discarded.has_value());
  EXPECT_EQ(discarded->bytes, 3u);
  EXPECT_FALSE(discarded->newline);
  discarded = reader.discard_line(100);
  ASSERT_TRUE(discarded.has_value());
  EXPECT_EQ(discarded->bytes, 4u);  // "hij\n"
  EXPECT_TRUE(discarded->newline);
  EXPECT_EQ(reader.read_line(line, 100), 4u);
  EXPECT_EQ(line.bytes(), "xyz\n");
  EXPECT_EQ(reader.read_line(line, 100), 4u);
  EXPECT_EQ(line.bytes(), "tail") << "the last line without a newline";
  EXPECT_EQ(reader.read_line(line, 100), 0u);
  EXPECT_EQ(line.bytes(), "");
  discarded = reader.discard_line(100);
  ASSERT_TRUE(discarded.has_value());
  EXPECT_EQ(discarded->bytes, 0u);
}

}  // namespace
}  // namespace vantrel::supervisor
