#include "supervisor/device_ws/console/fan_out.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/device_ws/protocol.hpp"
#include "core/json/write.hpp"
#include "core/reporting/scrub.hpp"
#include "core/text/missed_console_lines.hpp"
#include "core/text/time_stamp.hpp"
#include "supervisor/device_ws/console/embedded_backend.hpp"
#include "supervisor/device_ws/log.hpp"
#include "supervisor/device_ws/peer/senders.hpp"
#include "supervisor/process_engine/console/history.hpp"

namespace vantrel::supervisor::device_ws {

namespace {

// Puts one console frame in the outbox; false when it did not go in (no room now, or the
// pump has ended, which drops the peer).
bool send_console_frame(PeerState& peer, std::string frame) {
  switch (peer.outbox.try_send(OutgoingMessage::text_message(std::move(frame)))) {
    case TrySend::sent: return true;
    case TrySend::full: return false;
    case TrySend::closed:
      device_ws_log_info("dropping a peer whose queue is full");
      peer.closing = true;
      return false;
  }
  return false;
}

// What one server's batch came to: the cursor past what was shown or told, the frames
// sent, and whether it stopped for want of room.
struct SentBatch {
  std::uint64_t cursor = 0;
  std::size_t frames = 0;
  bool out_of_room = false;
  bool held = false;  // the peer is to read more of what it was sent first
};

// The oldest a line may be when it is sent to the peer now, for it to be read in time behind
// what has been sent before it.
std::chrono::steady_clock::duration oldest_to_send(const PeerState& peer) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(console_line_freshness -
                                                                         console_freshness_margin) -
         peer.delivery->expected_delay(peer.outbox.bytes_put());
}

// Sends what fits of one server's batch, at most `room` frames; the lines that would reach
// the peer too late (printed before `ages` says they may be) are told, not shown. For a peer
// that reads at its own pace, each line waits behind the lines sent before it in the batch
// too. Lines missed are told together with the next line shown, never without it: a gap that
// cannot be told yet stays before the cursor and is told later, with whatever else goes
// missing meanwhile.
SentBatch send_console_batch(PeerState& peer, const std::string& server_id, const ConsoleBatch& batch,
                             std::uint64_t cursor, std::size_t room, const ConsoleLineAges& ages,
                             std::chrono::steady_clock::time_point now) {
  SentBatch sent{.cursor = cursor};
  std::uint64_t untold = batch.missed;
  const std::uint64_t first = batch.resume_cursor - batch.lines.size();
  std::optional<std::string> stamp;
  auto frame_of = [&](const std::string& line) {
    if (!stamp) {
      stamp = core::format_utc_timestamp(
          std::max(std::chrono::system_clock::now(), std::chrono::system_clock::time_point{}));
    }
    return core::json::write_compact(core::device_ws::log_line_json(server_id, line, *stamp));
  };
  const bool paced = peer.delivery->backlogged(now);
  std::uint64_t fresh_from = ages.first_printed_since(now - oldest_to_send(peer));
  std::size_t i = 0;
  for (; i < batch.lines.size() && !peer.closing; ++i) {
    if (paced && sent.frames > 0) fresh_from = ages.first_printed_since(now - oldest_to_send(peer));
    // The console's newest line is shown however old: it is as recent as the peer can be
    // shown, and what was passed over is told before it.
    if (first + i < fresh_from && first + i + 1 < batch.next_cursor) {
      ++untold;
      continue;
    }
    std::string frame =
        frame_of(peer.server->config.relay_chat ? batch.lines[i] : core::reporting::scrub_chat_line(batch.lines[i]));
    // A line longer than half the queue's bytes may never find room: it is told as not
    // shown. (Every shorter one fits once the pump has taken the queue down to half.)
    if (frame.size() > peer.outbox.byte_limit() / 2) {
      ++untold;
      continue;
    }
    if (sent.frames + (untold > 0 ? 2 : 1) > room) {
      sent.out_of_room = true;
      break;
    }
    // A peer that takes its bytes slowly is sent no more than its share (and one line past it
    // at most): the rest waits in the console, where what grows too old is skipped and told.
    if (!peer.outbox.console_line_fits(frame.size())) {
      sent.out_of_room = true;
      break;
    }
    // Nor more than it reads in a few seconds, wherever the bytes wait meanwhile (one line
    // past it at most).
    if (peer.delivery->console_room(peer.outbox.bytes_put(), now) == 0) {
      sent.out_of_room = true;
      sent.held = true;
      break;
    }
    // A probe goes ahead of the batch when one is due: its answer confirms what the peer
    // was sent before, and nothing follows the last line of a console that goes quiet.
    if (sent.frames == 0) queue_delivery_probe(peer, now);
    if (untold > 0) {
      if (!send_console_frame(peer, frame_of(core::missed_console_lines_text(untold)))) {
        sent.out_of_room = true;
        break;
      }
      ++sent.frames;
      untold = 0;
      sent.cursor = first + i;
    }
    if (!send_console_frame(peer, std::move(frame))) {
      sent.out_of_room = true;
      break;
    }
    ++sent.frames;
    sent.cursor = first + i + 1;
  }
  // All of the batch is behind the peer: what lay before it went with a restart.
  if (untold == 0 && i == batch.lines.size()) sent.cursor = std::max(sent.cursor, batch.resume_cursor);
  return sent;
}

}  // namespace

ConsoleFollow fan_out_console(PeerState& peer, std::chrono::steady_clock::time_point now) {
  const std::shared_ptr<ConsoleBackend> backend = console_backend(*peer.server);
  // The set is already in ascending byte order.
  const std::vector<std::string> followed(peer.subscriptions.begin(), peer.subscriptions.end());
  ConsoleFollow follow = ConsoleFollow::quiet;
  std::erase_if(peer.console_ages, [&](const auto& ages) { return !peer.subscriptions.contains(ages.first); });
  std::erase_if(peer.owed_histories, [&](const auto& owed) { return !peer.subscriptions.contains(owed.first); });
  for (const std::string& server_id : followed) {
    if (peer.closing || peer.too_far_behind) break;
    const auto cursor_entry = peer.cursors.find(server_id);
    std::uint64_t cursor = cursor_entry == peer.cursors.end() ? 0 : cursor_entry->second;
    ConsoleLineAges& ages = peer.console_ages[server_id];
    // What is left of the history it was owed when it subscribed, from its cursor on.
    auto owed = peer.owed_histories.find(server_id);
    if (owed != peer.owed_histories.end()) {
      PeerState::OwedHistory& history = owed->second;
      while (!history.lines.empty() && history.first < cursor) {
        history.lines.pop_front();
        ++history.first;
      }
      if (history.lines.empty() || history.first != cursor) {
        peer.owed_histories.erase(owed);
        owed = peer.owed_histories.end();
      }
    }
    // Serves the lines of the history first, then the console's own.
    for (bool from_history = owed != peer.owed_histories.end();; from_history = false) {
      const std::size_t taken = peer.outbox.queued() + fan_out_free_slots;
      const std::size_t room = peer.outbox.capacity() > taken ? peer.outbox.capacity() - taken : 0;
      // The lines printed before this would reach the peer too late, behind what it has not
      // read yet.
      const std::uint64_t fresh_from = ages.first_printed_since(now - oldest_to_send(peer));
      if (from_history && fresh_from >= owed->second.first + owed->second.lines.size()) {
        // None of what is left of the history is to be shown: it is told with the console's
        // next line shown, as lines the console no longer keeps, or as lines too old.
        peer.owed_histories.erase(owed);
        owed = peer.owed_histories.end();
        from_history = false;
      }
      const std::uint64_t stale = fresh_from > cursor ? fresh_from - cursor : 0;
      // A peer that is to read more of what it was sent first is sent no line now.
      const bool held = peer.delivery->console_room(peer.outbox.bytes_put(), now) == 0;
      if (held) peer.delivery->held(now);
      // Without room, or while held, only how far the console has gone is read; with room, the
      // lines too old to show as well, which are told.
      const std::size_t wanted =
          room == 0 || held ? 0
                            : room + static_cast<std::size_t>(std::min<std::uint64_t>(stale, console_history_capacity));
      ConsoleBatch batch;
      if (from_history) {
        // How far the console has gone, and the history's lines as far as wanted.
        batch = backend->read_console(server_id, cursor, 0);
        const PeerState::OwedHistory& history = owed->second;
        const std::size_t count = std::min(wanted, history.lines.size());
        batch.lines.assign(history.lines.begin(), history.lines.begin() + static_cast<std::ptrdiff_t>(count));
        batch.missed = 0;
        batch.fell_behind = false;
        batch.resume_cursor = history.first + count;
      } else {
        batch = backend->read_console(server_id, cursor, wanted);
      }
      // The ages are those the reads before this one saw: this one's lines are new to them.
      const SentBatch sent = send_console_batch(peer, server_id, batch, cursor, room, ages, now);
      ages.seen(batch.next_cursor, now);
      if (sent.held) peer.delivery->held(now);
      cursor = sent.cursor;
      peer.cursors[server_id] = cursor;
      bool history_left = false;
      if (from_history) {
        PeerState::OwedHistory& history = owed->second;
        while (!history.lines.empty() && history.first < cursor) {
          history.lines.pop_front();
          ++history.first;
        }
        history_left = !history.lines.empty();
        if (!history_left) peer.owed_histories.erase(owed);
      }
      // Lines wait for room, or lie beyond what there was room to read.
      if (sent.out_of_room || room == 0 || held || history_left || batch.resume_cursor < batch.next_cursor) {
        // The history all shown or told, the console's own lines follow at once.
        if (from_history && !history_left && !sent.out_of_room && room > 0 && !held) continue;
        if (batch.next_cursor > sent.cursor && follow != ConsoleFollow::owed) {
          follow = sent.held || (held && room > 0) ? ConsoleFollow::held : ConsoleFollow::owed;
        }
        break;
      }
      if (sent.frames >= console_busy_lines && follow == ConsoleFollow::quiet) follow = ConsoleFollow::printing;
      if (!from_history) break;
    }
  }
  // Held until the peer has read what it was sent: a probe behind it says when it has.
  if (follow == ConsoleFollow::held) queue_delivery_probe(peer, now);
  return follow;
}

void relay_rcon_broadcast(PeerState& peer, const errors::RconBroadcastItem& item) {
  if (item.origin == peer.id || !peer.authenticated || !peer.subscriptions.contains(item.server_id)) return;
  queue_peer_json(peer, core::device_ws::rcon_response_json(item.server_id, item.response, item.success));
}

}  // namespace vantrel::supervisor::device_ws
