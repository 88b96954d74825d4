#include "supervisor/process_engine/output_pump.hpp"

#include "core/unicode.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::supervisor {
namespace {

// The maximal subpart of the ill-formed sequence at `at`: its lead byte and
// each byte after it that could still have continued a well-formed sequence.
std::size_t ill_formed_length(std::string_view bytes, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(at);
  std::size_t continuations = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the byte after the lead
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  }
  std::size_t length = 1;
  for (std::size_t i = 0; i < continuations && at + length < bytes.size(); ++i) {
    const unsigned char next = byte(at + length);
    if (next < (i == 0 ? low : 0x80) || next > (i == 0 ? high : 0xBF)) break;
    ++length;
  }
  return length;
}

}  // namespace

std::string console_text_from_bytes(std::string_view bytes) {
  if (core::unicode::is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() + 8);
  for (std::size_t at = 0; at < bytes.size();) {
    const auto decoded = core::unicode::decode_at(bytes, at);
    if (decoded.valid) {
      text.append(bytes.substr(at, decoded.length));
      at += decoded.length;
    } else {
      core::unicode::append_utf8(text, 0xFFFD);
      at += ill_formed_length(bytes, at);
    }
  }
  return text;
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
