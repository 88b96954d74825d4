#include "game/runner/console_lines.hpp"

#include <charconv>
#include <utility>

#include "game/runner/redaction.hpp"
#include "supervisor/log.hpp"

namespace vantrel::game::runner {

void keep_line_locked(RecentLines& recent, std::string line) {
  if (recent.lines.size() >= RecentLines::kCapacity) recent.lines.pop_front();
  recent.lines.push_back(std::move(line));
}

std::vector<std::string> recent_tail(RecentLines& recent) {
  std::lock_guard guard(recent.lock);
  return {recent.lines.begin(), recent.lines.end()};
}

void watch_extension_line(const GameConsoleContext& context, std::string_view line, std::string_view stream) {
  std::lock_guard guard(context.recent_lines->lock);
  std::string redacted = redact_secrets(line, context.secrets);
  if (context.extension) {
    if (context.extension->hides && context.extension->hides(redacted)) return;
    if (context.extension->watch) context.extension->watch(redacted, stream);
  }
  keep_line_locked(*context.recent_lines, redacted);
  context.sink(protocol::event::ServerLog{
      .server_id = context.server_id,
      .line = std::move(redacted),
      .stream = std::string(stream),
  });
}

void forward_console_line(const MinecraftConsoleContext& context, std::string_view line, std::string_view stream) {
  std::string redacted = redact_secrets(line, context.secrets);
  if (stream == "host") {
    supervisor::log("[{}] {}", context.server_id, redacted);
    return;
  }
  std::lock_guard guard(context.recent_lines->lock);
  keep_line_locked(*context.recent_lines, redacted);
  if (context.ready_marker && !context.ready_marker->empty() &&
      redacted.find(*context.ready_marker) != std::string::npos && context.ready) {
    context.ready->store(true);
  }
  context.sink(protocol::event::ServerLog{
      .server_id = context.server_id,
      .line = std::move(redacted),
      .stream = std::string(stream),
  });
}

void signal_ready(std::atomic<bool>& ready) { ready.store(true); }

void emit_host_log_line(const protocol::EventSink& sink, std::string_view server_id, std::string_view text) {
  sink(protocol::event::ServerLog{
      .server_id = std::string(server_id),
      .line = std::string(text),
      .stream = "host",
  });
}

void emit_host_log_line(const HostLogTarget& target, std::string_view text) {
  emit_host_log_line(target.sink, target.server_id, text);
}

std::optional<std::int32_t> parse_exit_code_text(std::optional<std::string_view> outcome) {
  if (!outcome) return 0;
  constexpr std::string_view prefix = "the server exited with code ";
  if (!outcome->starts_with(prefix)) return std::nullopt;
  std::string_view number = outcome->substr(prefix.size());
  // from_chars takes a minus sign but not a plus sign.
  if (number.starts_with('+')) {
    number.remove_prefix(1);
    if (number.starts_with('-') || number.starts_with('+')) return std::nullopt;
  }
  std::int32_t code = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), code);
  if (error != std::errc{} || end != number.data() + number.size() || number.empty()) return std::nullopt;
  return code;
}

}  // namespace vantrel::game::runner
