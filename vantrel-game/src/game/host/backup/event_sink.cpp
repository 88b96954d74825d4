#include "game/host/backup/event_sink.hpp"

#include "game/host/message.hpp"

namespace vantrel::game::host {

host_reports::BackupEvents backup_event_sink(const HostState& state) {
  return [sender = state.sender](core::json::Value event) mutable { (void)sender.send(Broadcast{std::move(event)}); };
}

}  // namespace vantrel::game::host
