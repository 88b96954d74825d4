// What the fetcher reads in the console output of vendor tools (a game's downloader, a
// vendor installer, steamcmd): lines cut to a bounded length, prompts that only a
// person may answer, sign-in links and codes, terminal escapes, the last line of text.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/descriptor/game_descriptor.hpp"
#include "supervisor/children/pipe_reader.hpp"
#include "supervisor/fetcher/line_channel.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {

// Room in a tool's line channel.
inline constexpr std::size_t tool_line_capacity = 256;
// A longer line keeps this many bytes and gets " [truncated]"; the rest of it is skipped.
inline constexpr std::size_t tool_line_limit = 16384;

struct SignInLine {
  std::optional<std::string> url;
  std::optional<std::string> code;

  friend bool operator==(const SignInLine&, const SignInLine&) = default;
};

// Thread body: sends each line of `stream` (without its line ending, invalid UTF-8
// replaced) until the stream ends, a read fails, the receiver is gone or, once `drain` is
// asked, the stream holds no more of what it held then; then closes the stream and drops
// the sender.
void pump_installer_lines(unique_fd stream, LineSender sender, std::shared_ptr<const ReadDrain> drain = nullptr);

// Pumps both output streams of a tool into one fresh channel, each on a detached thread,
// and gives the channel's receiver, which disconnects once both streams have ended. None
// when a thread cannot start (the caller then stops the tool). Nothing waits for a pump:
// a program the tool started may hold its stream open past the run, and that must not
// hold the fetch up. With `drain`, asked once the tool has ended, the streams end as soon
// as everything the tool wrote has been read, also while such a program holds them open.
[[nodiscard]] std::optional<LineReceiver> start_installer_pumps(unique_fd stdout_stream, unique_fd stderr_stream,
                                                                std::shared_ptr<const ReadDrain> drain = nullptr);

// True when the line asks for agreement to terms, which a person has to give.
[[nodiscard]] bool detect_terms_prompt(std::string_view line);

// The sign-in link (an https address on the marker's site or below it) and the code
// (the last word of its line, after the code marker) that the line shows, if any.
[[nodiscard]] SignInLine parse_sign_in_line(std::string_view line, const core::descriptor::SignIn& markers);

// The last line with text, trimmed of white space; none when every line is blank.
[[nodiscard]] std::optional<std::string> last_nonblank_line(std::span<const std::string> lines);

}  // namespace vantrel::supervisor
