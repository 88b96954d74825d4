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
}  // namespace

bool PeerDelivery::probe_due(std::uint64_t sent, Clock::time_point now) const {
  // A probe that waits for its answer does not stop the next: a peer that answered none yet
  // (one that leaves pings unanswered while it signs in) is measured from the first it does.
  if (sent <= probed_ || waiting_.size() >= delivery_probes_in_flight) return false;
  if (!probed_at_ || now >= *probed_at_ + delivery_probe_period) return true;
  if (!measured()) return false;
  // Answers come a quarter of the window apart, and one always follows the last text sent
  // while the window is full: the peer is never left idle waiting for a probe.
  return sent - probed_ >= window() / 4 || console_room(sent, now) == 0;
}

std::string PeerDelivery::probe_payload() const { return std::to_string(next_id_); }

void PeerDelivery::probe_queued(std::uint64_t sent, Clock::time_point now) {
  waiting_.push_back({.id = next_id_++, .sent = sent, .at = now});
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

void PeerDelivery::opening(std::uint64_t sent, Clock::time_point now) {
  // Opening consoles again and again while the first answer is awaited opens no more room.
  if (measured() || (opened_at_ && now < *opened_at_ + delivery_first_answer_wait)) return;
  opened_at_ = now;
  opened_sent_ = sent;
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

  confirmations_.push_back({.at = now, .bytes = confirmed_});
  while (confirmations_.size() > 2 && confirmations_[1].at <= now - delivery_rate_span) confirmations_.pop_front();
  const Confirmed& from = confirmations_.front();
  if (now - from.at >= shortest_rate_span) {
    const double seconds = std::chrono::duration<double>(now - from.at).count();
    rates_.push_back({.at = now, .bytes_per_second = static_cast<double>(confirmed_ - from.bytes) / seconds});
  }
  while (!rates_.empty() && (rates_.front().at < now - delivery_rate_memory || rates_.size() > most_rates)) {
    rates_.pop_front();
  }
  // Kept with the answers, not worked out again for each line sent.
  best_rate_.reset();
  for (const Rate& rate : rates_) best_rate_ = std::max(best_rate_.value_or(0.0), rate.bytes_per_second);
  return true;
}

std::optional<double> PeerDelivery::rate() const { return best_rate_; }

std::uint64_t PeerDelivery::window() const {
  const auto rate = this->rate();
  if (!rate) return delivery_floor_bytes;
  const double held = *rate * std::chrono::duration<double>(delivery_hold).count();
  if (held >= static_cast<double>(std::numeric_limits<std::uint64_t>::max() / 2)) {
    return std::numeric_limits<std::uint64_t>::max() / 2;
  }
  return std::max(delivery_floor_bytes, static_cast<std::uint64_t>(held));
}

std::uint64_t PeerDelivery::console_room(std::uint64_t sent, Clock::time_point now) const {
  if (!measured()) {
    // Until its first answer is late, what it is sent once it opened a console is held to the
    // floor: a slow browser that opens a busy console is not queued a minute of its reading
    // before its answer says how slowly it reads.
    if (!opened_at_ || now >= *opened_at_ + delivery_first_answer_wait) {
      return std::numeric_limits<std::uint64_t>::max();
    }
    const std::uint64_t unread = sent > opened_sent_ ? sent - opened_sent_ : 0;
    return unread < delivery_floor_bytes ? delivery_floor_bytes - unread : 0;
  }
  const std::uint64_t unread = sent > confirmed_ ? sent - confirmed_ : 0;
  const std::uint64_t window = this->window();
  return unread < window ? window - unread : 0;
}

PeerDelivery::Clock::duration PeerDelivery::expected_delay(std::uint64_t sent) const {
  if (!measured()) return Clock::duration::zero();
  const std::uint64_t unread = sent > confirmed_ ? sent - confirmed_ : 0;
  // Until a rate is known, the peer is taken to read its floor in the hold.
  const double rate = this->rate().value_or(static_cast<double>(delivery_floor_bytes) /
                                            std::chrono::duration<double>(delivery_hold).count());
  const double seconds = static_cast<double>(unread) / std::max(rate, 1.0);
  // The round trip with nothing queued ahead: the way to the peer and back.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, 3600.0))) +
         shortest_trip_.value_or(Clock::duration::zero());
}

std::optional<PeerDelivery::Clock::time_point> PeerDelivery::waiting_since() const {
  if (!measured() || waiting_.empty()) return std::nullopt;
  return unanswered_since_.value_or(waiting_.front().at);
}

}  // namespace vantrel::supervisor::device_ws
