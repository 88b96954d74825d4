#include "supervisor/process_engine/output_pump.hpp"

#include "core/unicode.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::supervisor {
std::string console_text_from_bytes(std::string_view bytes) {
  return core::unicode::to_valid_utf8(bytes);
}

bool skip_rest_of_line(PipeReader& reader) {
  while (true) {
    auto discarded = reader.discard_line(output_line_limit);
    if (!discarded || discarded->bytes == 0) return false;
    if (discarded->newline) return true;
  }
}

OutputLine output_line(std::string text, std::string_view stream) {
  OutputLine line;
  line.bytes.owned = std::move(text);
  line.stream = stream;
  return line;
}

void pump_child_lines(PipeReader reader, Sender<OutputLine> lines, std::string_view stream) {
  // One byte more than is kept tells a line of exactly the limit (its newline fits)
  // from a longer one.
  constexpr std::size_t read_limit = output_line_limit + 1;
  while (true) {
    OutputLine line;
    line.stream = stream;
    auto read = reader.read_line(line.bytes, read_limit);
    if (!read || *read == 0) break;

    std::string_view bytes = line.bytes.bytes();
    const bool cut = *read == read_limit && bytes.back() != '\n';
    if (cut) {
      bytes = bytes.substr(0, output_line_limit);  // a carriage return here goes with the cut
    } else if (bytes.back() == '\n') {
      bytes.remove_suffix(1);
      if (bytes.ends_with('\r')) bytes.remove_suffix(1);
    }

    if (!cut && core::unicode::is_valid_utf8(bytes)) {
      if (line.bytes.keeper) {
        line.bytes.view = bytes;
      } else {
        line.bytes.owned.resize(bytes.size());
      }
    } else {
      std::string text = console_text_from_bytes(bytes);
      if (cut) text.append(truncated_mark);
      line = output_line(std::move(text), stream);
    }

    if (!lines.send(std::move(line))) break;
    if (cut && !skip_rest_of_line(reader)) break;
  }
  drop_pipe_reader(std::move(reader));
  lines.reset();
}

std::expected<void, std::string> spawn_line_pump(unique_fd reader, Sender<OutputLine> lines, std::string_view stream) {
  auto thread = spawn_thread(ThreadOptions{},
                             [reader = PipeReader(std::move(reader)), lines = std::move(lines), stream]() mutable {
                               pump_child_lines(std::move(reader), std::move(lines), stream);
                             });
  if (!thread) return std::unexpected(std::move(thread.error()));
  // The pump ends by itself: at end of input (every holder of the pipe's write
  // end, the child's whole tree, is gone), on a read error, or when the monitor
  // has stopped receiving.
  thread->detach();
  return {};
}

}  // namespace vantrel::supervisor
