// A reader following a console that printed numbered lines in order: every line it gets is
// checked to be the next one printed, or a notice that counts the lines it was not shown.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "support/console_tally.hpp"
#include "support/raw_ws_client.hpp"

namespace vantrel::test {

// What a reader following a console got until it was shown the line it waited for.
struct FollowedConsole {
  ConsoleTally tally;
  bool reached_last = false;
  std::string ended_by;  // what came instead of the last line
};

// The next console line a reader got, or what came instead (which ends its following).
using NextConsoleLine = std::function<std::expected<std::string, std::string>()>;

// Follows a console that printed `printed(0)`, `printed(1)`, ... through `next_line` until
// the reader is shown `printed(last)`. Lines come in order: a notice moves the next line
// expected on by the lines it counts, and a line shown out of its place fails the test. The
// reader pauses a millisecond after each `pace` lines when `pace` is set.
[[nodiscard]] FollowedConsole follow_console(const NextConsoleLine& next_line, std::uint64_t last,
                                             const std::function<std::string(std::uint64_t)>& printed, int pace = 0);

// A browser that was closed for reading nothing, reading again: whole console frames (its
// pings passed over), then a close with `code` and `reason`, then the orderly end of the
// connection (no reset).
void expect_console_then_close(RawWsClient& browser, std::uint16_t code, std::string_view reason);

}  // namespace vantrel::test
