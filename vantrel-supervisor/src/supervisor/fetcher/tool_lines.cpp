#include "supervisor/fetcher/tool_lines.hpp"

#include <utility>
#include <vector>

#include "core/engine/sign_in_marker.hpp"
#include "core/text/control_characters.hpp"
#include "core/unicode.hpp"
#include "supervisor/thread.hpp"
#include "supervisor/vendor_http/trusted_url.hpp"

namespace vantrel::supervisor {
namespace {

// Pieces of the text between runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = std::string_view::npos;
  for (std::size_t at = 0; at < text.size();) {
    auto d = core::unicode::decode_at(text, at);
    if (core::unicode::is_white_space(d.scalar) && d.valid) {
      if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start, at - piece_start));
      piece_start = std::string_view::npos;
    } else if (piece_start == std::string_view::npos) {
      piece_start = at;
    }
    at += d.length;
  }
  if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
  return pieces;
}

bool holds_white_space(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    auto d = core::unicode::decode_at(text, at);
    if (d.valid && core::unicode::is_white_space(d.scalar)) return true;
    at += d.length;
  }
  return false;
}

}  // namespace

void pump_installer_lines(unique_fd stream, LineSender sender, std::shared_ptr<const ReadDrain> drain) {
  // Reads through a buffer of 8192 bytes, so a pump holds at most that and one line
  // whatever the child writes.
  PipeReader reader = drain ? PipeReader(std::move(stream), std::move(drain)) : PipeReader(std::move(stream));
  LineBytes read;
  for (;;) {
    auto got = reader.read_line(read, tool_line_limit + 1);
    if (!got || *got == 0) return;
    std::string bytes(read.bytes());
    const bool too_long = bytes.size() == tool_line_limit + 1 && bytes.back() != '\n';
    if (too_long) {
      bytes.resize(tool_line_limit);
    } else if (bytes.ends_with('\n')) {
      bytes.pop_back();
      if (bytes.ends_with('\r')) bytes.pop_back();
    }
    std::string line = core::unicode::to_valid_utf8(bytes);
    if (too_long) line += " [truncated]";
    if (!sender.send(std::move(line))) return;
    if (too_long) {
      // The rest of the physical line is skipped.
      for (;;) {
        auto skipped = reader.discard_line(tool_line_limit);
        if (!skipped || skipped->bytes == 0) return;
        if (skipped->newline) break;
      }
    }
  }
}

std::optional<LineReceiver> start_installer_pumps(unique_fd stdout_stream, unique_fd stderr_stream,
                                                  std::shared_ptr<const ReadDrain> drain) {
  auto [sender, receiver] = make_line_channel(tool_line_capacity);
  for (unique_fd* stream : {&stdout_stream, &stderr_stream}) {
    auto pump = spawn_thread({}, [fd = std::move(*stream), tx = sender.clone(), drain]() mutable {
      pump_installer_lines(std::move(fd), std::move(tx), std::move(drain));
    });
    if (!pump) return std::nullopt;
    pump->detach();
  }
  // `sender` goes here: the pumps hold the only senders from now on.
  return std::move(receiver);
}

bool detect_terms_prompt(std::string_view line) {
  static constexpr std::string_view prompts[] = {
      "license agreement", "licence agreement", "subscriber agreement", "terms of service",
      "do you accept",     "accept the eula",   "press 'i' to accept",  "[y/n]",
  };
  const std::string lower = core::unicode::to_ascii_lower(line);
  for (auto prompt : prompts) {
    if (lower.find(prompt) != std::string::npos) return true;
  }
  return false;
}

SignInLine parse_sign_in_line(std::string_view line, const core::descriptor::SignIn& markers) {
  const std::string cleaned = core::strip_terminal_escapes(line);
  SignInLine found;
  if (!markers.url.empty() && cleaned.find(markers.url) != std::string::npos) {
    if (auto site = core::engine::marker_host_name(markers.url)) {
      const std::string trusted[] = {*site};
      for (auto piece : split_white_space(cleaned)) {
        if (piece.find(markers.url) != std::string_view::npos && is_trusted_https_url(piece, trusted)) {
          found.url = std::string(piece);
          break;
        }
      }
    }
  }
  if (!markers.code.empty()) {
    if (auto at = cleaned.find(markers.code); at != std::string::npos) {
      std::string_view after =
          core::unicode::trim_white_space(std::string_view(cleaned).substr(at + markers.code.size()));
      // A code is the last thing on its line.
      if (!after.empty() && !holds_white_space(after)) found.code = std::string(after);
    }
  }
  return found;
}

std::optional<std::string> last_nonblank_line(std::span<const std::string> lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view trimmed = core::unicode::trim_white_space(*it);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace vantrel::supervisor
