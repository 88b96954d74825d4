#include "supervisor/device_ws/console/queued_lines.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "supervisor/device_ws/console/fan_out.hpp"
#include "supervisor/device_ws/console/frames.hpp"

namespace vantrel::supervisor::device_ws {

void judge_queued_console_lines(PeerState& peer, std::chrono::steady_clock::time_point now) {
  std::deque<OutgoingMessage>* queued = peer.outbox.queued_messages();
  if (queued == nullptr || queued->empty()) return;
  PeerDelivery& delivery = *peer.delivery;
  // Only a peer shown to read slowly would read them late.
  const std::optional<double> proven = delivery.proven_pace(now);
  if (!proven) return;
  const double pace = *proven;
  const auto in_time = std::chrono::duration_cast<std::chrono::steady_clock::duration>(console_line_freshness -
                                                                                       console_freshness_margin);
  const auto trip = delivery.round_trip();

  const std::uint64_t wire_total = peer.outbox.wire_queued();
  const std::uint64_t start = peer.outbox.bytes_put() - wire_total;
  const std::uint64_t unread_before = delivery.unread(start, now);
  // None is late when the oldest line queued would be in time even where the last message
  // queued stands (what a peer that keeps up has waiting, at every tick).
  const auto oldest_line = std::find_if(queued->begin(), queued->end(), [](const OutgoingMessage& message) {
    return message.console && message.console->told == 0;
  });
  if (oldest_line == queued->end()) return;
  const auto arrival_of = [&](std::uint64_t unread) {
    const double seconds = static_cast<double>(unread) / pace;
    return now +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(std::min(seconds, 3600.0))) +
           trip;
  };
  if (arrival_of(unread_before + wire_total) - oldest_line->console->printed_after <= in_time) return;

  // The last line of each console.
  std::map<std::string, std::size_t, std::less<>> last_line;
  for (std::size_t i = 0; i < queued->size(); ++i) {
    const auto& tag = (*queued)[i].console;
    if (tag && tag->told == 0) last_line[*tag->server_id] = i;
  }

  std::deque<OutgoingMessage> kept;
  std::vector<std::uint64_t> kept_end;  // where each kept message ended as the queue stood
  // The notice of each console that the lines taken out are told in: the one before them,
  // while no line of that console has been kept since.
  std::map<std::string, std::size_t, std::less<>> open_notice;
  std::vector<std::size_t> retold;  // notices in `kept` whose count grew
  // Where a message ended as the queue stood, and how much it grew (shrank, when negative):
  // the probes queued behind it move by as much.
  std::vector<std::pair<std::uint64_t, std::int64_t>> changes;
  std::uint64_t position = start;
  std::uint64_t ahead = 0;  // what is kept of the queue before the message
  const auto keep = [&](OutgoingMessage message, std::uint64_t wire) {
    ahead += wire;
    kept_end.push_back(position);
    kept.push_back(std::move(message));
  };
  for (std::size_t i = 0; i < queued->size(); ++i) {
    OutgoingMessage& message = (*queued)[i];
    const std::uint64_t wire = wire_bytes(message);
    position += wire;
    if (!message.console) {
      keep(std::move(message), wire);
      continue;
    }
    const std::string& server_id = *message.console->server_id;
    if (message.console->told > 0) {
      // A notice after lines of its console taken out tells them together with those.
      if (const auto open = open_notice.find(server_id); open != open_notice.end()) {
        kept[open->second].console->told += message.console->told;
        retold.push_back(open->second);
        changes.emplace_back(position, -static_cast<std::int64_t>(wire));
        continue;
      }
      open_notice[server_id] = kept.size();
      keep(std::move(message), wire);
      continue;
    }
    const bool late = arrival_of(unread_before + ahead + wire) - message.console->printed_after > in_time;
    const auto notice = open_notice.find(server_id);
    // The line right after a notice the pump has taken already is what that notice comes
    // before: told too, it would make a second notice follow the first with nothing between.
    const bool notice_gone = message.console->after_notice && notice == open_notice.end();
    if (!late || last_line[server_id] == i || notice_gone) {
      if (notice != open_notice.end()) {
        message.console->after_notice = true;
        open_notice.erase(notice);
      }
      keep(std::move(message), wire);
      continue;
    }
    if (notice != open_notice.end()) {
      // Told in the notice before it.
      ++kept[notice->second].console->told;
      retold.push_back(notice->second);
      changes.emplace_back(position, -static_cast<std::int64_t>(wire));
      continue;
    }
    // It becomes the notice of what is taken out from here on.
    OutgoingMessage told = console_notice_message(message.console->server_id, 1, console_stamp_now());
    const std::uint64_t told_wire = wire_bytes(told);
    changes.emplace_back(position, static_cast<std::int64_t>(told_wire) - static_cast<std::int64_t>(wire));
    open_notice[server_id] = kept.size();
    keep(std::move(told), told_wire);
  }
  if (changes.empty()) {
    // Nothing was taken out: what was moved goes back as it was.
    *queued = std::move(kept);
    return;
  }
  // The notices that tell more now say so.
  std::sort(retold.begin(), retold.end());
  retold.erase(std::unique(retold.begin(), retold.end()), retold.end());
  const std::string stamp = console_stamp_now();
  for (const std::size_t at : retold) {
    OutgoingMessage& notice = kept[at];
    OutgoingMessage again = console_notice_message(notice.console->server_id, notice.console->told, stamp);
    changes.emplace_back(kept_end[at],
                         static_cast<std::int64_t>(wire_bytes(again)) - static_cast<std::int64_t>(wire_bytes(notice)));
    notice = std::move(again);
  }
  std::uint64_t text_after = 0;
  std::uint64_t wire_after = 0;
  for (const OutgoingMessage& message : kept) {
    text_after += message.text.size();
    wire_after += wire_bytes(message);
  }
  const auto text_change =
      static_cast<std::int64_t>(text_after) - static_cast<std::int64_t>(peer.outbox.bytes_queued());
  const auto wire_change = static_cast<std::int64_t>(wire_after) - static_cast<std::int64_t>(wire_total);
  *queued = std::move(kept);
  peer.outbox.requeued(text_change, wire_change);
  // Later changes first, each at its old place: the probes behind both move by both.
  std::sort(changes.begin(), changes.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [at, bytes] : changes) delivery.shifted(at, bytes);
}

}  // namespace vantrel::supervisor::device_ws
