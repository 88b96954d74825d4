#include "supervisor/device_ws/console/frames.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vantrel::supervisor::device_ws {
namespace {

// What a console line's frame takes on the wire is counted without writing it, to the byte,
// whatever the line holds (control characters take six bytes each in the JSON) and however
// long it is (the WebSocket header grows at 126 and 65,536 bytes).
TEST(ConsoleFrames, WireBytesAreCountedAsTheFrameIsWritten) {
  const std::string lines[] = {
      "",
      "plain text",
      "\x1b[31mred\x1b[0m and \"quoted\" \\ back\tslash\r\n",
      "caf\xc3\xa9 \x7f",
      std::string(40, '\x01'),
      std::string(50, 'x'),
      std::string(16'000, '\x1b'),
      std::string(11'000, '\x1b'),
      std::string(65'460, 'y'),
      std::string(70'000, 'z'),
  };
  for (const std::string server_id : {"s", "a \"quoted\" id\x1b"}) {
    const auto id = std::make_shared<const std::string>(server_id);
    for (const std::string& line : lines) {
      const OutgoingMessage frame = console_line_message(id, line, console_stamp_now(), {});
      EXPECT_EQ(console_frame_wire_bytes(server_id, line), wire_bytes(frame))
          << line.size() << " bytes, " << frame.text.size() << " written";
    }
  }
}

// A line whose frame would take more than a reader can be given is cut to what its frame may
// take on the wire, with a notice that adds up to the whole line; one that fits is left as it is.
TEST(ConsoleFrames, ALineIsCutToWhatItsFrameMayTakeOnTheWire) {
  const auto id = std::make_shared<const std::string>("s");
  const std::string escapes = "the long line " + std::string(1024 * 1024, '\x1b');
  for (const std::uint64_t most : {4'096u, 12'500u, 25'000u, 100'000u}) {
    SCOPED_TRACE(most);
    const std::string cut = console_line_within(*id, escapes, most, 256);
    EXPECT_LE(wire_bytes(console_line_message(id, cut, console_stamp_now(), {})), most);
    // Most of what it may take is used.
    EXPECT_GE(console_frame_wire_bytes(*id, cut), most - 200);
    ASSERT_TRUE(cut.starts_with("the long line \x1b\x1b"));
    const std::size_t notice = cut.rfind(" [Vantrel] ");
    ASSERT_NE(notice, std::string::npos);
    std::string left_out = cut.substr(notice + 11, cut.find(' ', notice + 11) - (notice + 11));
    std::erase(left_out, ',');
    EXPECT_EQ(notice + std::stoull(left_out), escapes.size()) << cut.substr(notice);
  }
  EXPECT_EQ(console_line_within(*id, "short", 4'096, 256), "short");
  // However little a frame may take, some of the line is shown.
  EXPECT_TRUE(console_line_within(*id, escapes, 10, 256).starts_with("the long line "));
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
