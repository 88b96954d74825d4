#include "game/runner/console_lines.hpp"

#include <charconv>
#include <deque>
#include <utility>

#include "game/runner/redaction.hpp"
#include "supervisor/log.hpp"
#include "supervisor/threads/wakeup.hpp"

namespace vantrel::game::runner {

namespace {

constexpr std::string_view kConsoleHostStream = "host";

// The lines of one batch on their way to the sink: views of the monitor's lines, or of
// redacted copies kept here until the batch has gone.
struct SinkBatch {
  std::vector<protocol::ServerLogEntry> entries;
  std::deque<std::string> redacted;  // stable addresses for the entries that view them

  std::string_view redact(std::string_view line, std::span<const std::string> secrets) {
    std::string storage;
    std::string_view text = redact_secrets_into(line, secrets, storage);
    if (text.data() != line.data()) text = redacted.emplace_back(std::move(storage));
    return text;
  }
};

}  // namespace

void keep_line_locked(RecentLines& recent, std::string_view line) {
  if (recent.count < RecentLines::kCapacity) {
    recent.slots[(recent.first + recent.count) % RecentLines::kCapacity].assign(line);
    ++recent.count;
    return;
  }
  recent.slots[recent.first].assign(line);
  recent.first = (recent.first + 1) % RecentLines::kCapacity;
}

std::vector<std::string> recent_tail(RecentLines& recent) {
  std::lock_guard guard(recent.lock);
  std::vector<std::string> tail;
  tail.reserve(recent.count);
  for (std::size_t i = 0; i < recent.count; ++i) {
    tail.push_back(recent.slots[(recent.first + i) % RecentLines::kCapacity]);
  }
  return tail;
}

void watch_extension_line(const GameConsoleContext& context, std::string_view line, std::string_view stream) {
  const supervisor::ConsoleLine one{line, stream};
  watch_extension_lines(context, std::span(&one, 1));
}

void watch_extension_lines(const GameConsoleContext& context, std::span<const supervisor::ConsoleLine> lines) {
  std::lock_guard guard(context.recent_lines->lock);
  SinkBatch batch;
  batch.entries.reserve(lines.size());
  for (const auto& [line, stream] : lines) {
    const std::string_view text = batch.redact(line, context.secrets);
    if (context.extension) {
      if (context.extension->hides && context.extension->hides(text)) continue;
      // The extension sees each line just before it is sent, as with one line per call.
      if (context.extension->watch) {
        context.sink.server_logs(context.server_id, batch.entries);
        batch.entries.clear();
        context.extension->watch(std::string(text), stream);
      }
    }
    keep_line_locked(*context.recent_lines, text);
    batch.entries.push_back(protocol::ServerLogEntry{text, stream});
  }
  context.sink.server_logs(context.server_id, batch.entries);
}

void forward_console_line(const MinecraftConsoleContext& context, std::string_view line, std::string_view stream) {
  const supervisor::ConsoleLine one{line, stream};
  forward_console_lines(context, std::span(&one, 1));
}

void forward_console_lines(const MinecraftConsoleContext& context, std::span<const supervisor::ConsoleLine> lines) {
  SinkBatch batch;
  batch.entries.reserve(lines.size());
  // Lines of the console go by the batch; a host line goes to standard error between
  // them, after the lines before it have been sent.
  auto send = [&] {
    if (batch.entries.empty()) return;
    std::lock_guard guard(context.recent_lines->lock);
    for (const auto& entry : batch.entries) {
      keep_line_locked(*context.recent_lines, entry.line);
      if (context.ready_marker && !context.ready_marker->empty() &&
          entry.line.find(*context.ready_marker) != std::string_view::npos && context.ready) {
        supervisor::raise_and_ring(*context.ready);
      }
    }
    context.sink.server_logs(context.server_id, batch.entries);
    batch.entries.clear();
    batch.redacted.clear();
  };
  for (const auto& [line, stream] : lines) {
    if (stream == kConsoleHostStream) {
      send();
      std::string storage;
      supervisor::log("[{}] {}", context.server_id, redact_secrets_into(line, context.secrets, storage));
      continue;
    }
    batch.entries.push_back(protocol::ServerLogEntry{batch.redact(line, context.secrets), stream});
  }
  send();
}

void signal_ready(std::atomic<bool>& ready) { supervisor::raise_and_ring(ready); }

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
