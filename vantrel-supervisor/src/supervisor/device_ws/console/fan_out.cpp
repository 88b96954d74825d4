#include "supervisor/device_ws/console/fan_out.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/device_ws/protocol.hpp"
#include "core/reporting/scrub.hpp"
#include "core/text/missed_console_lines.hpp"
#include "supervisor/device_ws/console/embedded_backend.hpp"
#include "supervisor/device_ws/console/frames.hpp"
#include "supervisor/device_ws/console/queued_lines.hpp"
#include "supervisor/device_ws/log.hpp"
#include "supervisor/device_ws/peer/senders.hpp"

namespace vantrel::supervisor::device_ws {

namespace {

// A console's share of what reaches the peer in time is taken to hold all its lines owed when
// it has this much for each: the share then goes to its oldest lines first, read only as far
// as there is room to send them, instead of to its newest (which needs all of them read).
constexpr std::uint64_t ample_line_share = 1'024;
// The fewest bytes of a line kept when it is shown cut.
constexpr std::size_t least_cut_line = 256;

// Puts one console frame in the outbox; false when it did not go in (no room now, or the
// pump has ended, which drops the peer).
bool send_console_frame(PeerState& peer, OutgoingMessage frame) {
  switch (peer.outbox.try_send(std::move(frame))) {
    case TrySend::sent: return true;
    case TrySend::full: return false;
    case TrySend::closed:
      device_ws_log_info("dropping a peer whose queue is full");
      peer.closing = true;
      return false;
  }
  return false;
}

// One followed console in a tick: where the peer stands in it, what it is owed, and the lines
// it may be shown now.
struct ConsoleTurn {
  std::shared_ptr<const std::string> id;
  ConsoleLineAges* ages = nullptr;
  std::uint64_t cursor = 0;
  std::uint64_t next = 0;  // the number the console's next line gets, as this tick read it
  // Owed from the cursor on: the lines of the history up to `history_end`, then those the
  // console pushed out before the peer got them (`missed`), then the console's own lines
  // from `live_from` on.
  std::shared_ptr<const ConsoleSnapshot> history;
  std::uint64_t history_end = 0;
  std::uint64_t missed = 0;
  std::uint64_t live_from = 0;
  // The lines it may show now, oldest first, and their numbers; lines before each that are
  // not shown (`untold`) are told with it.
  std::vector<std::string> live;  // what was read of the console's own
  std::vector<const std::string*> texts;
  std::vector<std::uint64_t> numbers;
  std::uint64_t untold = 0;
  std::size_t sent = 0;                        // of `texts`, shown or told
  std::optional<std::uint64_t> shown_through;  // past the last line shown this tick
  bool more = false;                           // lines owed beyond `texts` that may still be shown

  [[nodiscard]] std::uint64_t history_count() const { return history ? history_end - cursor : 0; }
  [[nodiscard]] std::uint64_t live_count() const { return next - live_from; }
  [[nodiscard]] bool has_lines() const { return history_count() + live_count() > 0; }
  // Lines the console pushed out lie between the history owed and its own lines.
  [[nodiscard]] bool gap_after_history() const { return history && (missed > 0 || live_from > history_end); }
  [[nodiscard]] bool left() const { return sent < texts.size() || more; }
};

// Where the peer stands in `server_id`, and how far the console has gone.
ConsoleTurn open_turn(PeerState& peer, ConsoleBackend& backend, const std::string& server_id) {
  ConsoleTurn turn;
  turn.id = std::make_shared<const std::string>(server_id);
  turn.ages = &peer.console_ages[server_id];
  const auto cursor = peer.cursors.find(server_id);
  turn.cursor = cursor == peer.cursors.end() ? 0 : cursor->second;
  std::uint64_t live_cursor = turn.cursor;
  const auto owed = peer.owed_histories.find(server_id);
  if (owed != peer.owed_histories.end()) {
    if (turn.cursor >= owed->second->first && turn.cursor < owed->second->next) {
      turn.history = owed->second;
      turn.history_end = turn.history->next;
      live_cursor = turn.history_end;
    } else {
      peer.owed_histories.erase(owed);
    }
  }
  const ConsoleBatch probe = backend.read_console(server_id, live_cursor, 0);
  turn.next = std::max(probe.next_cursor, live_cursor);
  turn.missed = probe.missed;
  turn.live_from = std::clamp(probe.resume_cursor, live_cursor, turn.next);
  return turn;
}

// Adds the console's own lines from `from` on, `count` of them at most, to what the turn may
// show (a console that pushed some out meanwhile gives later ones).
void read_live(ConsoleTurn& turn, ConsoleBackend& backend, std::uint64_t from, std::uint64_t count) {
  if (count == 0) return;
  ConsoleBatch batch = backend.read_console(*turn.id, from, static_cast<std::size_t>(count));
  const std::uint64_t first = batch.resume_cursor - batch.lines.size();
  turn.live = std::move(batch.lines);
  for (std::size_t i = 0; i < turn.live.size(); ++i) {
    turn.texts.push_back(&turn.live[i]);
    turn.numbers.push_back(first + i);
  }
}

void add_history(ConsoleTurn& turn, std::uint64_t from, std::uint64_t count) {
  for (std::uint64_t number = from; number < from + count; ++number) {
    turn.texts.push_back(&turn.history->lines[static_cast<std::size_t>(number - turn.history->first)]);
    turn.numbers.push_back(number);
  }
}

// The lines printed since `fresh_from`, of history and console.
std::uint64_t fresh_lines(const ConsoleTurn& turn, std::uint64_t fresh_from) {
  const std::uint64_t history =
      turn.history ? turn.history_end - std::clamp(fresh_from, turn.cursor, turn.history_end) : 0;
  return history + (turn.next - std::clamp(fresh_from, turn.live_from, turn.next));
}

// What the frame of `line` of the turn's console takes on the wire as it is sent: cut when
// longer than `longest`, by the same cut as the send's.
std::uint64_t frame_estimate(const ConsoleTurn& turn, const std::string& line, std::uint64_t longest) {
  const std::uint64_t whole = console_frame_wire_bytes(*turn.id, line);
  if (whole <= longest) return whole;
  return console_frame_wire_bytes(*turn.id, console_line_within(*turn.id, line, longest, least_cut_line));
}

std::uint64_t frames_estimate(const ConsoleTurn& turn, std::uint64_t longest) {
  std::uint64_t bytes = 0;
  for (const std::string* text : turn.texts) bytes += frame_estimate(turn, *text, longest);
  return bytes;
}

// Of the `history_fresh` and `live_fresh` lines last printed, the newest whose frames fit
// `share` bytes (one at least).
void choose_newest(ConsoleTurn& turn, ConsoleBackend& backend, std::uint64_t history_fresh, std::uint64_t live_fresh,
                   std::uint64_t share, std::uint64_t longest) {
  // The newest that may fit: no line's frame is smaller than that of an empty line.
  const std::uint64_t fit =
      std::min<std::uint64_t>(history_fresh + live_fresh, share / console_frame_wire_bytes(*turn.id, "") + 1);
  const std::uint64_t from_live = std::min(live_fresh, fit);
  // The history's end is shown only where no line pushed out lies between it and the
  // console's lines shown (that gap is told with the first line of the tick alone).
  const std::uint64_t from_history =
      from_live > 0 && turn.gap_after_history() ? 0 : std::min(history_fresh, fit - from_live);
  add_history(turn, turn.history_end - from_history, from_history);
  read_live(turn, backend, turn.next - from_live, from_live);
  std::uint64_t bytes = 0;
  std::size_t keep = 0;
  for (std::size_t i = turn.texts.size(); i > 0; --i) {
    const std::uint64_t frame = frame_estimate(turn, *turn.texts[i - 1], longest);
    if (keep > 0 && bytes + frame > share) break;
    bytes += frame;
    ++keep;
  }
  turn.texts.erase(turn.texts.begin(), turn.texts.end() - static_cast<std::ptrdiff_t>(keep));
  turn.numbers.erase(turn.numbers.begin(), turn.numbers.end() - static_cast<std::ptrdiff_t>(keep));
}

// Picks the lines the turn shows this tick, oldest first: of those printed since `fresh_from`,
// the newest that fit `share` bytes (always one, and the console's newest line however old
// when no line is that recent); or, when the share holds every one of them amply, or the
// lines are `oldest_first`, the oldest, `most` at most. Frames are counted as they go on the
// wire, each cut to `longest`. Returns the bytes they take.
std::uint64_t choose_lines(ConsoleTurn& turn, ConsoleBackend& backend, std::uint64_t fresh_from, std::uint64_t share,
                           std::size_t most, std::uint64_t longest, bool oldest_first) {
  if (!turn.has_lines() || most == 0) return 0;
  const std::uint64_t history_from = turn.history ? std::clamp(fresh_from, turn.cursor, turn.history_end) : 0;
  const std::uint64_t history_fresh = turn.history ? turn.history_end - history_from : 0;
  const std::uint64_t live_from = std::clamp(fresh_from, turn.live_from, turn.next);
  const std::uint64_t live_fresh = turn.next - live_from;
  const std::uint64_t fresh = history_fresh + live_fresh;
  if (fresh == 0) {
    // The console's newest line is as recent as the peer can be shown.
    if (turn.live_count() > 0) {
      read_live(turn, backend, turn.next - 1, 1);
    } else {
      add_history(turn, turn.history_end - 1, 1);
    }
  } else {
    bool oldest = oldest_first || share / ample_line_share >= fresh;
    if (oldest) {
      const std::uint64_t from_history = std::min<std::uint64_t>(history_fresh, most);
      add_history(turn, history_from, from_history);
      // Lines the console pushed out after the history are told before the first line after
      // them, which comes next tick: only the first line of a tick carries a notice.
      if (from_history == 0 || !turn.gap_after_history()) {
        read_live(turn, backend, live_from, std::min<std::uint64_t>(live_fresh, most - from_history));
      }
      turn.more = turn.texts.size() < fresh;
      // Those read take what their frames take (a line of control characters six times its
      // text), those not read yet the ample share each: a share that does not hold them all
      // goes to the newest.
      if (!oldest_first && frames_estimate(turn, longest) + (fresh - turn.texts.size()) * ample_line_share > share) {
        turn.texts.clear();
        turn.numbers.clear();
        turn.live.clear();
        turn.more = false;
        oldest = false;
      }
    }
    if (!oldest) choose_newest(turn, backend, history_fresh, live_fresh, share, longest);
  }
  if (turn.texts.empty()) return 0;
  // What lies before the first line shown is told with it.
  const std::uint64_t first = turn.numbers.front();
  turn.untold = turn.history && first < turn.history_end
                    ? first - turn.cursor
                    : turn.history_count() + turn.missed + (first - std::min(first, turn.live_from));
  return frames_estimate(turn, longest);
}

// Whether the turn's console owes the peer lines from before its pace was first measured.
bool owed_before_measure(const PeerState& peer, const ConsoleTurn& turn) {
  const auto owed = peer.owed_unmeasured.find(*turn.id);
  return owed != peer.owed_unmeasured.end() && turn.cursor < owed->second;
}

// The turns in the order they are served this tick: from the one after the console served
// last, in byte order, round to it.
std::vector<ConsoleTurn*> serving_order(std::vector<ConsoleTurn>& turns, const std::string& served_last) {
  std::vector<ConsoleTurn*> order;
  const auto after =
      std::find_if(turns.begin(), turns.end(), [&](const ConsoleTurn& turn) { return *turn.id > served_last; });
  for (auto it = after; it != turns.end(); ++it) order.push_back(&*it);
  for (auto it = turns.begin(); it != after; ++it) order.push_back(&*it);
  return order;
}

}  // namespace

ConsoleFollow fan_out_console(PeerState& peer, std::chrono::steady_clock::time_point now) {
  std::erase_if(peer.console_ages, [&](const auto& ages) { return !peer.subscriptions.contains(ages.first); });
  std::erase_if(peer.owed_histories, [&](const auto& owed) { return !peer.subscriptions.contains(owed.first); });
  std::erase_if(peer.owed_unmeasured, [&](const auto& owed) { return !peer.subscriptions.contains(owed.first); });
  if (peer.closing || peer.too_far_behind) return ConsoleFollow::quiet;
  const std::shared_ptr<ConsoleBackend> backend = console_backend(*peer.server);
  PeerDelivery& delivery = *peer.delivery;
  // A peer whose pace fell since would read some of what waits for it too late.
  judge_queued_console_lines(peer, now);

  // The set is already in ascending byte order.
  std::vector<ConsoleTurn> turns;
  turns.reserve(peer.subscriptions.size());
  for (const std::string& server_id : peer.subscriptions) turns.push_back(open_turn(peer, *backend, server_id));

  const std::size_t taken = peer.outbox.queued() + fan_out_free_slots;
  std::size_t frames_left = peer.outbox.capacity() > taken ? peer.outbox.capacity() - taken : 0;
  std::uint64_t room = delivery.console_room(peer.outbox.bytes_put(), now);
  const double pace = delivery.pace(now);
  const auto in_time = std::chrono::duration_cast<std::chrono::steady_clock::duration>(console_line_freshness -
                                                                                       console_freshness_margin);
  const auto delay = delivery.expected_delay(peer.outbox.bytes_put(), now);

  // A line the peer cannot read in half its patience is shown cut to that.
  const std::uint64_t longest_frame = std::max<std::uint64_t>(
      delivery_floor_bytes,
      static_cast<std::uint64_t>(std::min(pace * std::chrono::duration<double>(peer.read_patience).count() / 2, 1e15)));

  bool held = room == 0;
  bool out_of_room = frames_left == 0;
  std::size_t sent_frames = 0;
  if (!held && !out_of_room) {
    // What still reaches the peer in time behind what waits unread for it, shared among the
    // consoles that have lines for it: those that need little first, the rest of it split
    // among the others. Lines are passed over for newer ones only for a peer shown to read
    // slowly, at the pace it is shown to read at.
    double pool = 1e18;
    if (const std::optional<double> proven = delivery.proven_pace(now)) {
      const double reach = *proven * std::chrono::duration<double>(in_time - delivery.round_trip()).count();
      pool = std::max(0.0, reach - static_cast<double>(delivery.unread(peer.outbox.bytes_put(), now)));
    }
    const auto oldest_to_send = in_time - delay;
    std::vector<std::pair<std::uint64_t, ConsoleTurn*>> by_need;
    for (ConsoleTurn& turn : turns) {
      if (turn.has_lines()) {
        by_need.emplace_back(fresh_lines(turn, turn.ages->first_printed_since(now - oldest_to_send)), &turn);
      }
    }
    std::sort(by_need.begin(), by_need.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < by_need.size(); ++i) {
      ConsoleTurn& turn = *by_need[i].second;
      const double share = pool / static_cast<double>(by_need.size() - i);
      const std::uint64_t used = choose_lines(turn, *backend, turn.ages->first_printed_since(now - oldest_to_send),
                                              static_cast<std::uint64_t>(std::min(share, 1e18)), frames_left,
                                              longest_frame, owed_before_measure(peer, turn));
      pool = std::max(0.0, pool - std::min(share, static_cast<double>(used)));
    }

    std::string stamp;
    bool probed = false;
    // One frame of each console in turn, from the one after the console served last.
    const std::vector<ConsoleTurn*> order = serving_order(turns, peer.console_served_last);
    for (bool progress = true; progress && !held && !out_of_room && !peer.closing;) {
      progress = false;
      for (ConsoleTurn* turn : order) {
        if (turn->sent >= turn->texts.size()) continue;
        if (frames_left < (turn->untold > 0 ? 2u : 1u)) {
          out_of_room = true;
          break;
        }
        // No more than it may have waiting unread (and one line past it at most).
        if (room == 0) {
          held = true;
          break;
        }
        if (stamp.empty()) stamp = console_stamp_now();
        const std::uint64_t number = turn->numbers[turn->sent];
        std::string line = peer.server->config.relay_chat ? *turn->texts[turn->sent]
                                                          : core::reporting::scrub_chat_line(*turn->texts[turn->sent]);
        line = console_line_within(*turn->id, line, longest_frame, least_cut_line);
        OutgoingMessage frame =
            console_line_message(turn->id, line, stamp, turn->ages->printed_after(number).value_or(now));
        // The notice of what lies before the line goes in with it or not at all: a notice
        // queued without its line would be told again, after it, with the next line.
        std::optional<OutgoingMessage> notice;
        if (turn->untold > 0) {
          notice = console_notice_message(turn->id, turn->untold, stamp);
          frame.console->after_notice = true;
        }
        // What goes in with the line: its notice, and the probe ahead of the tick's lines.
        const std::size_t bytes = frame.text.size() + (notice ? notice->text.size() : 0) +
                                  (probed ? 0 : peer.delivery->probe_payload().size());
        // A line longer than half the queue's bytes may never find room: it is told as not
        // shown. (Every shorter one fits once the pump has taken the queue down to half.)
        if (bytes > peer.outbox.byte_limit() / 2) {
          ++turn->untold;
          ++turn->sent;
          progress = true;
          continue;
        }
        // A peer that takes its bytes slowly is sent no more than its share of the queue (and
        // one line past it at most): the rest waits in the console, where what grows too old
        // is skipped and told.
        if (!peer.outbox.console_line_fits(bytes)) {
          out_of_room = true;
          break;
        }
        // A probe goes ahead of the tick's lines when one is due: its answer confirms what the
        // peer was sent before, and nothing follows the last line of a console that goes quiet.
        if (!probed) {
          queue_delivery_probe(peer, now);
          probed = true;
        }
        if (notice) {
          const std::uint64_t wire = wire_bytes(*notice);
          if (!send_console_frame(peer, std::move(*notice))) {
            out_of_room = true;
            break;
          }
          --frames_left;
          room -= std::min(room, wire);
          turn->untold = 0;
        }
        const std::uint64_t wire = wire_bytes(frame);
        if (!send_console_frame(peer, std::move(frame))) {
          out_of_room = true;
          break;
        }
        --frames_left;
        room -= std::min(room, wire);
        ++turn->sent;
        turn->shown_through = number + 1;
        ++sent_frames;
        peer.console_served_last = *turn->id;
        progress = true;
      }
    }
  }

  ConsoleFollow follow = ConsoleFollow::quiet;
  for (ConsoleTurn& turn : turns) {
    // Past the last line shown: what was passed over after it is told with the next one.
    std::uint64_t cursor = turn.shown_through.value_or(turn.cursor);
    // All of it is behind the peer: what lay between went with a restart.
    if (!turn.has_lines() && turn.missed == 0) cursor = std::max(cursor, turn.live_from);
    peer.cursors[*turn.id] = cursor;
    if (turn.history && cursor >= turn.history_end) peer.owed_histories.erase(*turn.id);
    // Lines printed before the peer's first measure are owed from before it too.
    if (!delivery.measured()) {
      std::uint64_t& owed = peer.owed_unmeasured[*turn.id];
      owed = std::max(owed, turn.next);
    } else if (const auto owed = peer.owed_unmeasured.find(*turn.id);
               owed != peer.owed_unmeasured.end() && cursor >= owed->second) {
      peer.owed_unmeasured.erase(owed);
    }
    // The ages are those the reads before this one saw: this one's lines are new to them.
    turn.ages->seen(turn.next, now);
    const bool owed = turn.left() || (cursor < turn.next && (held || out_of_room));
    if (!owed) continue;
    if (held) {
      follow = ConsoleFollow::held;
    } else if (follow != ConsoleFollow::held) {
      follow = ConsoleFollow::owed;
    }
  }
  if (follow == ConsoleFollow::quiet && sent_frames >= console_busy_lines) follow = ConsoleFollow::printing;
  // Held until the peer has read what it was sent: a probe behind it says when it has.
  delivery.holding(follow == ConsoleFollow::held);
  if (follow == ConsoleFollow::held) queue_delivery_probe(peer, now);
  return follow;
}

void relay_rcon_broadcast(PeerState& peer, const errors::RconBroadcastItem& item) {
  if (item.origin == peer.id || !peer.authenticated || !peer.subscriptions.contains(item.server_id)) return;
  queue_peer_json(peer, core::device_ws::rcon_response_json(item.server_id, item.response, item.success));
}

}  // namespace vantrel::supervisor::device_ws
