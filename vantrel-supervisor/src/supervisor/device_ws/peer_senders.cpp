#include "supervisor/device_ws/peer_senders.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device_ws/protocol.hpp"
#include "core/json/write.hpp"
#include "core/reporting/scrub.hpp"
#include "core/time_stamp.hpp"
#include "supervisor/device_ws/embedded_console_backend.hpp"
#include "supervisor/device_ws/log.hpp"

namespace vantrel::supervisor::device_ws {

void queue_peer_json(PeerState& peer, const core::json::Value& value) {
  if (peer.closing) return;
  if (peer.outbox.try_send(OutgoingMessage::text_message(core::json::write_compact(value))) != TrySend::sent) {
    device_ws_log_info("dropping a peer whose queue is full");
    peer.closing = true;
  }
}

void queue_peer_close(PeerOutboxSender& outbox, std::string_view reason) {
  (void)outbox.try_send(OutgoingMessage::close(device_close_code, std::string(reason)));
}

void fan_out_console(PeerState& peer) {
  const std::shared_ptr<ConsoleBackend> backend = console_backend(*peer.server);
  // The set is already in ascending byte order.
  const std::vector<std::string> followed(peer.subscriptions.begin(), peer.subscriptions.end());
  for (const std::string& server_id : followed) {
    const auto cursor_entry = peer.cursors.find(server_id);
    const std::uint64_t cursor = cursor_entry == peer.cursors.end() ? 0 : cursor_entry->second;
    ConsoleBatch batch = backend->read_console(server_id, cursor);
    if (batch.fell_behind) {
      device_ws_log_info("dropping a peer that fell behind its console");
      peer.closing = true;
      return;
    }
    const std::size_t queued = peer.outbox.queued();
    const std::size_t capacity = peer.outbox.capacity();
    const std::size_t free_slots = capacity > queued ? capacity - queued : 0;
    const std::size_t sent_count =
        free_slots <= fan_out_free_slots ? 0 : std::min(batch.lines.size(), free_slots - fan_out_free_slots);
    if (sent_count == 0) continue;

    const std::string stamp =
        core::format_utc_timestamp(std::max(std::chrono::system_clock::now(), std::chrono::system_clock::time_point{}));
    for (std::size_t i = 0; i < sent_count; ++i) {
      const std::string line =
          peer.server->config.relay_chat ? batch.lines[i] : core::reporting::scrub_chat_line(batch.lines[i]);
      if (peer.closing) continue;
      if (peer.outbox.try_send(OutgoingMessage::text_message(
              core::json::write_compact(core::device_ws::log_line_json(server_id, line, stamp)))) != TrySend::sent) {
        device_ws_log_info("dropping a peer whose queue is full");
        peer.closing = true;
      }
    }
    peer.cursors[server_id] = batch.next_cursor - (batch.lines.size() - sent_count);
  }
}

void relay_rcon_broadcast(PeerState& peer, const errors::RconBroadcastItem& item) {
  if (item.origin == peer.id || !peer.authenticated || !peer.subscriptions.contains(item.server_id)) return;
  queue_peer_json(peer, core::device_ws::rcon_response_json(item.server_id, item.response, item.success));
}

}  // namespace vantrel::supervisor::device_ws
