#include "protocol_entry.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/json/write.hpp"
#include "game/host/event_sink.hpp"
#include "game/protocol/event.hpp"
#include "game/protocol/request_line.hpp"

namespace vantrel::fuzz {

namespace {

namespace protocol = game::protocol;

// One line and its line feed, whatever the event holds.
void check_event_line(const protocol::Event& event, bool must_read_back) {
  std::string line = protocol::format_event_line(event);
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  if (line.find('\r') != std::string::npos) std::abort();
  if (!must_read_back) return;
  auto back = protocol::parse_event_line(line);
  if (!back || !(*back == event)) std::abort();
  // The host's form holds the same keys and values.
  auto sorted = core::json::write_compact(game::host::event_value(event));
  auto value = core::json::parse_value(line);
  if (!value || core::json::write_compact(*value) != sorted) std::abort();
}

}  // namespace

void protocol_one_input(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  protocol::RequestLine result = protocol::parse_command_line(line);

  if (size > protocol::kMaxRequestLineBytes) {
    if (!std::holds_alternative<protocol::line::TooLong>(result)) std::abort();
    return;
  }
  if (std::holds_alternative<protocol::line::TooLong>(result)) std::abort();

  if (const auto* command = std::get_if<protocol::Command>(&result)) {
    // What was read writes back to a line that reads as the same command.
    core::json::Node node;
    protocol::command::write_value(node, *command);
    protocol::RequestLine again = protocol::parse_command_line(core::json::write_compact(node));
    const auto* reread = std::get_if<protocol::Command>(&again);
    if (reread == nullptr || !(*reread == *command)) std::abort();
    check_event_line(protocol::event::ConsoleResponse{"s", std::string(protocol::command_tag(*command)), "r"}, true);
  } else if (const auto* bad = std::get_if<protocol::line::BadFields>(&result)) {
    for (const auto& event : protocol::bad_fields_events(*bad)) check_event_line(event, true);
  }

  // Raw bytes, valid text or not, never break the line they are written on.
  check_event_line(protocol::event::ServerLog{"s", std::string(line), "stdout"}, false);
}

}  // namespace vantrel::fuzz
