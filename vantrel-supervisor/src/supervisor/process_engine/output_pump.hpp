// Output pumps: one thread per output stream of a running server reads its lines and
// hands them to the process monitor over a bounded channel. A line is capped and the
// channel holds at most 256 of them, so what is in flight stays small whatever the child
// writes: a full channel makes the pump wait, and the child then blocks on its full
// pipe. Memory stays flat when the consumer is slow.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/children/pipe_reader.hpp"
#include "supervisor/threads/channel.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {

// The stream names lines travel with.
inline constexpr std::string_view stdout_stream = "stdout";
inline constexpr std::string_view stderr_stream = "stderr";
inline constexpr std::string_view host_stream = "host";  // lines the system itself adds

// Bytes of a line that are kept; a longer line is cut there and marked.
inline constexpr std::size_t output_line_limit = 16384;
inline constexpr std::string_view truncated_mark = " [truncated]";
// Lines in flight between the pumps and the monitor.
inline constexpr std::size_t output_channel_lines = 256;

// One line on its way to the monitor: its text (without its line terminator, valid
// UTF-8) and its stream. A line that arrived whole and valid in one read of the pipe
// travels as a view into the pump's read buffer; the receiver makes the owned text, so
// the text is allocated, and later freed, on the receiving thread.
struct OutputLine {
  LineBytes bytes;  // the text, when it is valid as read
  std::string_view stream;

  [[nodiscard]] std::string_view text() const { return bytes.bytes(); }
  [[nodiscard]] std::string take_text() { return bytes.keeper ? std::string(bytes.view) : std::move(bytes.owned); }
};

// A line whose text is its own.
[[nodiscard]] OutputLine output_line(std::string text, std::string_view stream);

// The bytes as valid UTF-8: each maximal ill-formed subsequence becomes U+FFFD.
[[nodiscard]] std::string console_text_from_bytes(std::string_view bytes);

// Reads and discards input up to and including the next newline; false at end
// of input or on a read error.
[[nodiscard]] bool skip_rest_of_line(PipeReader& reader);

// Where a line of `bytes` (longer than output_line_limit) is cut: at the limit, or
// earlier where an occurrence of a secret would straddle the cut, so that no part of a
// secret is left in sight to redact. `bytes` must reach at least the longest secret's
// length less one beyond the limit, or to the line's end.
[[nodiscard]] std::size_t line_cut_position(std::string_view bytes, const std::vector<std::string>& secrets);

// The pump's body: reads lines until end of input, a read error, or the
// receiver going away, and sends each as (text, stream), waiting while the
// channel is full. A line too long to keep is cut clear of every secret.
//
// The lines of one read of the pipe go to the channel together, under one lock (each
// still counts against the channel's bound); a line is never held back while the pump
// waits on the pipe.
void pump_child_lines(PipeReader reader, Sender<OutputLine> lines, std::string_view stream,
                      std::vector<std::string> secrets = {});

// Starts a pump thread on `reader` and lets it run alone. With `drain`, the pump ends
// once it has read what the pipe held when the drain was asked (see ReadDrain). Error:
// why no thread could be started.
[[nodiscard]] std::expected<void, std::string> spawn_line_pump(unique_fd reader, Sender<OutputLine> lines,
                                                               std::string_view stream,
                                                               std::vector<std::string> secrets = {},
                                                               std::shared_ptr<const ReadDrain> drain = nullptr);

}  // namespace vantrel::supervisor
