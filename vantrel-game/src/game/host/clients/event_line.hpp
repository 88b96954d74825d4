// An event as the line host clients are written: compact JSON and a line feed, built once
// and shared by every outbox it is put in.
#pragma once

#include <string>

#include "core/json/value.hpp"
#include "game/host/clients/outbox.hpp"

namespace vantrel::game::host {

// The line's text. A line may wait for a slow client a long time, counted by its length:
// the text holds no room beyond it.
[[nodiscard]] std::string event_line_text(const core::json::Value& event);

[[nodiscard]] OutgoingLine event_line(const core::json::Value& event);

}  // namespace vantrel::game::host
