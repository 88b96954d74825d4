#include "supervisor/process_engine/output_pump.hpp"

#include <algorithm>

#include "core/unicode.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::supervisor {
std::string console_text_from_bytes(std::string_view bytes) { return core::unicode::to_valid_utf8(bytes); }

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

std::size_t line_cut_position(std::string_view bytes, const std::vector<std::string>& secrets) {
  std::size_t cut = std::min(output_line_limit, bytes.size());
  // Moving the cut back to where a straddling secret begins can make it fall inside an
  // earlier secret, so look again until nothing straddles it.
  for (bool moved = true; moved;) {
    moved = false;
    for (const std::string& secret : secrets) {
      if (secret.empty() || cut == 0) continue;
      // The earliest occurrence that begins before the cut and ends after it.
      const std::size_t first = cut >= secret.size() ? cut - secret.size() + 1 : 0;
      const std::size_t at = bytes.find(secret, first);
      if (at != std::string_view::npos && at < cut) {
        cut = at;
        moved = true;
      }
    }
  }
  return cut;
}

void pump_child_lines(PipeReader reader, Sender<OutputLine> lines, std::string_view stream,
                      std::vector<std::string> secrets) {
  // A cut needs to see the bytes just past the limit: a secret that begins before it
  // may end up to its length less one after it.
  std::size_t overhang = 0;
  for (const std::string& secret : secrets) overhang = std::max(overhang, secret.size());
  if (overhang > 0) --overhang;
  // One byte more than is kept tells a line of exactly the limit (its newline fits)
  // from a longer one.
  const std::size_t read_limit = output_line_limit + 1 + overhang;
  // Lines read but not yet sent: they go once the pipe has nothing more for now (before
  // the reader waits on it, so a quiet child's last lines are never held back), or once
  // they fill the channel. While the child writes faster than the monitor takes its lines,
  // they travel a channel's worth at a time and the monitor wakes once for all of them.
  std::vector<OutputLine> batch;
  batch.reserve(output_channel_lines);
  bool receiver_gone = false;
  auto send_batch = [&] {
    if (!batch.empty() && !receiver_gone && !lines.send_all(batch)) receiver_gone = true;
    return !receiver_gone;
  };
  reader.before_waiting([&] { return send_batch(); });
  while (!receiver_gone) {
    OutputLine line;
    line.stream = stream;
    auto read = reader.read_line(line.bytes, read_limit);
    if (!read || *read == 0) break;

    std::string_view bytes = line.bytes.bytes();
    const bool whole = bytes.back() == '\n';
    if (whole) {
      bytes.remove_suffix(1);
      if (bytes.ends_with('\r')) bytes.remove_suffix(1);
    }
    // Without its newline in what was read the line goes on (a carriage return at its
    // end goes with the cut); with it, it may still be longer than is kept.
    const bool cut = (!whole && *read == read_limit) || bytes.size() > output_line_limit;

    if (!cut && core::unicode::is_valid_utf8(bytes)) {
      if (line.bytes.keeper) {
        line.bytes.view = bytes;
      } else {
        line.bytes.owned.resize(bytes.size());
      }
    } else {
      if (cut) bytes = bytes.substr(0, line_cut_position(bytes, secrets));
      std::string text = console_text_from_bytes(bytes);
      if (cut) text.append(truncated_mark);
      line = output_line(std::move(text), stream);
    }

    batch.push_back(std::move(line));
    if (batch.size() >= output_channel_lines && !send_batch()) break;
    if (cut && !whole && !skip_rest_of_line(reader)) break;
  }
  (void)send_batch();
  reader.before_waiting(nullptr);
  drop_pipe_reader(std::move(reader));
  lines.reset();
}

std::expected<void, std::string> spawn_line_pump(unique_fd reader, Sender<OutputLine> lines, std::string_view stream,
                                                 std::vector<std::string> secrets,
                                                 std::shared_ptr<const ReadDrain> drain) {
  PipeReader pipe = drain ? PipeReader(std::move(reader), std::move(drain)) : PipeReader(std::move(reader));
  auto thread = spawn_thread(ThreadOptions{}, [reader = std::move(pipe), lines = std::move(lines), stream,
                                               secrets = std::move(secrets)]() mutable {
    pump_child_lines(std::move(reader), std::move(lines), stream, std::move(secrets));
  });
  if (!thread) return std::unexpected(std::move(thread.error()));
  // The pump ends by itself: at end of input (every holder of the pipe's write
  // end, the child's whole tree, is gone), once a drain is asked and done, on a read
  // error, or when the monitor has stopped receiving.
  thread->detach();
  return {};
}

}  // namespace vantrel::supervisor
