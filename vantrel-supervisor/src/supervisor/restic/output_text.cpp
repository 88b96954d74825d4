#include "supervisor/restic/output_text.hpp"

#include <signal.h>
#include <string.h>

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/control_text.hpp"
#include "core/json/parse.hpp"
#include "core/unicode.hpp"

namespace vantrel::supervisor::restic {
namespace {

// What one of restic's JSON lines says to a person: "message" of an "exit_error" line, or
// "message" of the "error" object of an "error" line; nothing (an empty text) for its other
// JSON lines, the status and summary among them, which tell how far it got and never why
// it failed; no value for a line that is not one of restic's JSON lines.
std::optional<std::string> restic_json_line_text(std::string_view line) {
  if (!line.starts_with('{')) return std::nullopt;
  auto parsed = core::json::parse_value(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto type = parsed->find("message_type");
  if (type == parsed->end() || !type->is_string()) return std::nullopt;
  const core::json::Value* holder = nullptr;
  if (*type == "exit_error") {
    holder = &*parsed;
  } else if (*type == "error") {
    const auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) holder = &*error;
  }
  if (holder == nullptr) return std::string();
  const auto message = holder->find("message");
  if (message == holder->end() || !message->is_string()) return std::string();
  return message->get<std::string>();
}

bool restic_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// What ended restic from outside, by whom not known: a SIGKILL nobody asked for is what the
// system's out-of-memory killer sends.
std::string restic_signal_text(int signal) {
  if (signal == SIGKILL) {
    return "restic was killed (signal 9) before it said why; the system kills programs so when it runs out of "
           "memory.";
  }
  const char* name = ::sigabbrev_np(signal);
  return name != nullptr ? fmt::format("restic was ended by signal {} (SIG{}) before it said why.", signal, name)
                         : fmt::format("restic was ended by signal {} before it said why.", signal);
}

// The last lines of `text` that fit in `limit` bytes, after "…" and a line feed when any were
// left out; the start of the last line alone, and "…", when even it does not fit.
std::string restic_last_lines(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t from = text.size();  // where the lines that fit begin
  for (std::size_t end = text.size(); end > 0;) {
    const std::size_t feed = text.rfind('\n', end - 1);
    const std::size_t line_start = feed == std::string_view::npos ? 0 : feed + 1;
    if (text.size() - line_start > limit) break;
    from = line_start;
    if (feed == std::string_view::npos) break;
    end = feed;
  }
  if (from != text.size()) return "\u2026\n" + std::string(text.substr(from));
  const std::size_t feed = text.rfind('\n');
  const std::string_view line = feed == std::string_view::npos ? text : text.substr(feed + 1);
  std::size_t cut = limit;
  // Not in the middle of a character.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return std::string(line.substr(0, cut)) + "\u2026";
}

}  // namespace

std::string restic_stream_text(std::string_view stream) {
  std::string text;
  while (!stream.empty()) {
    const std::size_t end = stream.find('\n');
    std::string_view line = stream.substr(0, end);
    stream.remove_prefix(end == std::string_view::npos ? stream.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto said = restic_json_line_text(line);
    if (said && said->empty()) continue;
    if (!text.empty()) text.push_back('\n');
    text.append(said ? *said : std::string(line));
  }
  return std::string(core::unicode::trim_white_space(core::strip_terminal_escapes(text)));
}

std::string restic_error_text(const ResticOutput& output) {
  std::string errors = restic_stream_text(output.stderr_text);
  if (!errors.empty()) return errors;
  std::string said = restic_stream_text(output.stdout_text);
  if (!said.empty() || !output.end_signal) return said;
  return restic_signal_text(*output.end_signal);
}

std::string restic_failure_text(const ResticOutput& output) {
  if (output.end_signal) return restic_signal_text(*output.end_signal);
  return restic_last_lines(restic_error_text(output), restic_reason_limit);
}

std::string_view restic_first_line(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = core::unicode::trim_white_space(text.substr(0, end));
    if (!line.empty()) return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

bool restic_output_unauthorized(std::string_view text) {
  constexpr std::string_view word = "unauthorized";
  for (std::size_t start = 0; start + word.size() <= text.size(); ++start) {
    if (core::unicode::equals_ascii_ignore_case(text.substr(start, word.size()), word)) return true;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    if (!restic_ascii_digit(text[i])) {
      ++i;
      continue;
    }
    const std::size_t run_start = i;
    while (i < text.size() && restic_ascii_digit(text[i])) ++i;
    if (text.substr(run_start, i - run_start) == "401") return true;
  }
  return false;
}

}  // namespace vantrel::supervisor::restic
