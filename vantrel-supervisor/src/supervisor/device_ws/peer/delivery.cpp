#include "supervisor/device_ws/peer/delivery.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace vantrel::supervisor::device_ws {

namespace {
// Answers closer together than this give no rate of their own (a peer may answer several
// probes at once).
constexpr std::chrono::milliseconds shortest_rate_span{100};
constexpr std::size_t most_rates = 128;
// A line may be a second old when it is sent, and its age is known only to within a read of
// its console and the game's own delay: what waits unread is never more than the peer reads
// in the rest of the freshness, behind its round trip.
constexpr std::chrono::seconds pipe_age_margin{3};

double delivery_seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}
}  // namespace

bool PeerDelivery::probe_due(std::uint64_t sent, Clock::time_point now) {
  // A probe that waits for its answer does not stop the next: a peer that answered none yet
  // (one that leaves pings unanswered while it signs in) is measured from the first it does.
  if (sent <= probed_ || waiting_.size() >= delivery_probes_in_flight) return false;
  if (!probed_at_ || now >= *probed_at_ + delivery_probe_period) return true;
  // Before its first answer, behind each quarter of the floor too: a peer that reads what it
  // is sent at once is measured by the answer to the probe behind it, not a period later.
  if (!measured()) return sent - probed_ >= delivery_floor_bytes / 4;
  // Answers come a quarter of the window apart, and one always follows the last text sent
  // while the window is full: the peer is never left idle waiting for a probe.
  return sent - probed_ >= window(now) / 4 || console_room(sent, now) == 0;
}

std::string PeerDelivery::probe_payload() const { return std::to_string(next_id_); }

void PeerDelivery::probe_queued(std::uint64_t sent, Clock::time_point now) {
  waiting_.push_back({.id = next_id_++, .sent = sent, .at = now});
  if (!first_probe_) first_probe_ = waiting_.back();
  // The keep-alive goes out whether or not a probe is due: a peer that answers none keeps
  // only the latest ones waiting (an answer to one of them confirms the rest too), and the
  // time the oldest of all went out.
  while (waiting_.size() > delivery_probes_in_flight) {
    if (!unanswered_since_) unanswered_since_ = waiting_.front().at;
    waiting_.pop_front();
  }
  probed_ = sent;
  probed_at_ = now;
}

bool PeerDelivery::answered(std::string_view payload, Clock::time_point now) {
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(payload.data(), payload.data() + payload.size(), id);
  if (error != std::errc() || end != payload.data() + payload.size()) return false;
  // A peer may answer only the latest of several pings: the earlier ones are read too.
  if (waiting_.empty() || id < waiting_.front().id || id > waiting_.back().id) return false;
  Probe probe;
  while (!waiting_.empty() && waiting_.front().id <= id) {
    probe = waiting_.front();
    waiting_.pop_front();
  }
  unanswered_since_.reset();
  const Clock::duration trip = now - probe.at;
  shortest_trip_ = shortest_trip_ ? std::min(*shortest_trip_, trip) : trip;
  confirmed_ = std::max(confirmed_, probe.sent);
  last_answer_ = now;

  const bool more = !waiting_.empty() || holding_;
  if (!measured_ && confirmed_ > first_probe_->sent) {
    // The first measure: the text read since the first probe went, over the time since then
    // (its way there and back included). The peer was sent no more than the floor allows
    // before it, so it shows that the peer reads at least that fast, never that it reads no
    // faster: it is not a full figure, whatever waited behind it.
    measured_ = true;
    rates_.push_back({.at = now,
                      .bytes_per_second = static_cast<double>(confirmed_ - first_probe_->sent) /
                                          std::max(delivery_seconds(now - first_probe_->at), 1e-3),
                      .full = false});
  }
  confirmations_.push_back({.at = now, .bytes = confirmed_, .more = more});
  while (confirmations_.size() > 2 && confirmations_[1].at <= now - delivery_rate_span) confirmations_.pop_front();
  const Confirmed& from = confirmations_.front();
  if (now - from.at >= shortest_rate_span) {
    rates_.push_back(
        {.at = now,
         .bytes_per_second = static_cast<double>(confirmed_ - from.bytes) / delivery_seconds(now - from.at),
         .full = from.more});
  }
  while (!rates_.empty() && (rates_.front().at < now - delivery_rate_memory || rates_.size() > most_rates)) {
    rates_.pop_front();
  }
  return true;
}

void PeerDelivery::shifted(std::uint64_t at, std::int64_t bytes) {
  const auto move = [bytes](std::uint64_t& position) {
    position = static_cast<std::uint64_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(position) + bytes));
  };
  for (Probe& probe : waiting_) {
    if (probe.sent >= at) move(probe.sent);
  }
  if (probed_ >= at) move(probed_);
  if (first_probe_ && first_probe_->sent >= at) move(first_probe_->sent);
}

std::optional<double> PeerDelivery::remembered_pace(Clock::time_point now, bool full_only) const {
  std::optional<double> best;
  for (const Rate& rate : rates_) {
    if (rate.at < now - delivery_rate_memory || (full_only && !rate.full)) continue;
    // A peer that read all it had read at least that fast; at least at the floor's pace, as
    // every peer is taken to.
    const double shown = rate.full ? rate.bytes_per_second : std::max(rate.bytes_per_second, delivery_floor_pace);
    best = std::max(best.value_or(0.0), shown);
  }
  return best;
}

std::optional<double> PeerDelivery::waiting_bound(Clock::time_point now) const {
  if (!measured() || waiting_.empty()) return std::nullopt;
  // The oldest probe waiting has not been read: the peer reads slower than it would take to
  // read what was sent before it, and the floor, in the time it has waited.
  const Probe& probe = waiting_.front();
  const Clock::duration waited = now - probe.at - round_trip();
  if (waited <= Clock::duration::zero()) return std::nullopt;
  const double owed =
      static_cast<double>((probe.sent > confirmed_ ? probe.sent - confirmed_ : 0) + delivery_floor_bytes);
  return owed / delivery_seconds(waited);
}

double PeerDelivery::pace(Clock::time_point now) const {
  if (!measured()) return delivery_floor_pace;
  double pace = remembered_pace(now).value_or(delivery_floor_pace);
  if (const auto bound = waiting_bound(now)) pace = std::min(pace, *bound);
  return std::max(pace, 1.0);
}

std::optional<double> PeerDelivery::proven_pace(Clock::time_point now) const {
  if (!measured()) return std::nullopt;
  std::optional<double> proven = remembered_pace(now, true);
  if (const auto bound = waiting_bound(now)) proven = std::min(proven.value_or(*bound), *bound);
  if (proven) proven = std::max(*proven, 1.0);
  return proven;
}

std::uint64_t PeerDelivery::unread(std::uint64_t sent, Clock::time_point now) {
  if (measured()) return sent > confirmed_ ? sent - confirmed_ : 0;
  if (!presumed_at_) presumed_at_ = now;
  presumed_ = std::max(presumed_, confirmed_);
  if (now > *presumed_at_) {
    const double read = delivery_floor_pace * delivery_seconds(now - *presumed_at_);
    presumed_ += static_cast<std::uint64_t>(std::min(read, static_cast<double>(sent)));
    presumed_at_ = now;
  }
  // Nothing is read before it is sent.
  presumed_ = std::min(presumed_, sent);
  return sent - presumed_;
}

std::uint64_t PeerDelivery::window(Clock::time_point now) const {
  const Clock::duration trip = round_trip();
  const Clock::duration in_time =
      std::chrono::duration_cast<Clock::duration>(console_line_freshness - pipe_age_margin) - trip;
  const Clock::duration span = std::min<Clock::duration>(delivery_pipe_time + 2 * trip, in_time);
  if (span <= Clock::duration::zero()) return delivery_floor_bytes;
  const double bytes = pace(now) * delivery_seconds(span);
  if (bytes >= static_cast<double>(std::numeric_limits<std::uint64_t>::max() / 2)) {
    return std::numeric_limits<std::uint64_t>::max() / 2;
  }
  return std::max(delivery_floor_bytes, static_cast<std::uint64_t>(bytes));
}

std::uint64_t PeerDelivery::console_room(std::uint64_t sent, Clock::time_point now) {
  const std::uint64_t unread = this->unread(sent, now);
  const std::uint64_t window = this->window(now);
  return unread < window ? window - unread : 0;
}

PeerDelivery::Clock::duration PeerDelivery::expected_delay(std::uint64_t sent, Clock::time_point now) {
  const std::optional<double> proven = proven_pace(now);
  if (!proven) return round_trip();
  const double seconds = static_cast<double>(unread(sent, now)) / *proven;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, 3600.0))) +
         round_trip();
}

std::optional<PeerDelivery::Clock::time_point> PeerDelivery::waiting_since(Clock::time_point now) const {
  if (!last_answer_) return std::nullopt;
  if (unanswered_since_) return unanswered_since_;
  if (waiting_.empty()) return std::nullopt;
  const Probe& probe = waiting_.front();
  // It could not have read the probe before it had read what was sent before it, from its
  // last answer on, at the pace its answers showed (the floor's, once they are old).
  const double pace = std::max(remembered_pace(now).value_or(delivery_floor_pace), 1.0);
  const double owed = static_cast<double>(probe.sent > confirmed_ ? probe.sent - confirmed_ : 0);
  const Clock::time_point from = std::max(probe.at, *last_answer_);
  return from +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(owed / pace, 3600.0))) +
         round_trip();
}

}  // namespace vantrel::supervisor::device_ws
