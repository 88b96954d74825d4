#include "game/host/clients/event_line.hpp"

#include <memory>
#include <string>

#include "core/json/write.hpp"

namespace vantrel::game::host {

std::string event_line_text(const core::json::Value& event) {
  std::string line = core::json::write_compact(event);
  line.push_back('\n');
  // A line may wait for a slow client a long time, counted by its length: it keeps no
  // room beyond it (the text grew by doubling, so up to as much again).
  line.shrink_to_fit();
  return line;
}

OutgoingLine event_line(const core::json::Value& event) {
  return std::make_shared<const std::string>(event_line_text(event));
}

}  // namespace vantrel::game::host
