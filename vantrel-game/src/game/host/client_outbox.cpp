#include "game/host/client_outbox.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::game::host {

ClientOutbox::ClientOutbox(std::shared_ptr<ClientFlow> flow) : flow_(std::move(flow)) {}

ClientOutbox::Push ClientOutbox::push(OutgoingLine line, std::uint64_t serial, bool console) {
  const std::uint64_t bytes = line->size();
  std::vector<OutgoingLine> given_way;
  std::uint64_t given_way_bytes = 0;
  Push outcome = Push::kept;
  {
    std::lock_guard guard(lock_);
    if (closed_ || writer_gone_) return Push::refused;
    // The flow counts what the writer has taken and not yet written too.
    std::uint64_t waiting = flow_->unsent_bytes();
    // Console lines give way only where that brings the client within the soft bound: a
    // large event for a client that reads costs it none of its console lines.
    const std::uint64_t lasting = waiting - std::min(waiting, console_bytes_);
    if (lasting + bytes <= kClientSoftBound) {
      while (waiting + bytes > kClientSoftBound && !consoles_.empty()) {
        OutgoingLine oldest = take_oldest_console_locked();
        if (!oldest) continue;
        waiting -= std::min<std::uint64_t>(waiting, oldest->size());
        given_way_bytes += oldest->size();
        given_way.push_back(std::move(oldest));
      }
    }
    if (console && waiting + bytes > kClientSoftBound) {
      outcome = Push::skipped;
    } else if (waiting > kClientSoftBound && waiting + bytes > kClientHardBound) {
      outcome = Push::past_limit;
    } else {
      entries_.push_back(Entry{std::move(line), serial, console});
      if (console) {
        consoles_.push_back(serial);
        console_bytes_ += bytes;
      }
      flow_->line_queued(bytes);
    }
  }
  // Outside the lock: a line given way may be the last copy, and the reader may be asked
  // back.
  given_way.clear();
  if (given_way_bytes > 0) flow_->line_gone(given_way_bytes);
  if (outcome == Push::kept) ready_.notify_one();
  return outcome;
}

OutgoingLine ClientOutbox::take_oldest_console_locked() {
  if (consoles_.empty()) return {};
  const std::uint64_t serial = consoles_.front();
  consoles_.pop_front();
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), serial,
                                      [](const Entry& entry, std::uint64_t wanted) { return entry.serial < wanted; });
  if (found == entries_.end() || found->serial != serial) return {};
  OutgoingLine line = std::move(found->line);
  entries_.erase(found);
  console_bytes_ -= std::min<std::uint64_t>(console_bytes_, line->size());
  return line;
}

std::size_t ClientOutbox::waiting() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

std::optional<std::uint64_t> ClientOutbox::oldest_console() const {
  std::lock_guard guard(lock_);
  if (consoles_.empty()) return std::nullopt;
  return consoles_.front();
}

void ClientOutbox::drop_console(std::uint64_t serial) {
  OutgoingLine dropped;
  {
    std::lock_guard guard(lock_);
    if (consoles_.empty() || consoles_.front() != serial) return;
    dropped = take_oldest_console_locked();
    if (!dropped) return;
  }
  // Outside the lock: the line may be the last copy, and the reader may be asked back.
  flow_->line_gone(dropped->size());
}

void ClientOutbox::close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool ClientOutbox::closed() const {
  std::lock_guard guard(lock_);
  return closed_;
}

std::uint64_t ClientOutbox::abandon() {
  const std::uint64_t bytes = empty_out(closed_);
  if (bytes > 0) flow_->line_gone(bytes);
  return bytes;
}

std::uint64_t ClientOutbox::empty_out(bool& mark) {
  std::deque<Entry> dropped;
  {
    std::lock_guard guard(lock_);
    mark = true;
    dropped.swap(entries_);
    consoles_.clear();
    console_bytes_ = 0;
  }
  ready_.notify_all();
  std::uint64_t bytes = 0;
  for (const Entry& entry : dropped) bytes += entry.line->size();
  // The lines go here, outside the lock: the last holder of a console line counts it out
  // of the backlog.
  dropped.clear();
  return bytes;
}

void ClientOutbox::forget_locked(const Entry& entry) {
  if (entry.console && !consoles_.empty() && consoles_.front() == entry.serial) {
    consoles_.pop_front();
    console_bytes_ -= std::min<std::uint64_t>(console_bytes_, entry.line->size());
  }
}

bool ClientOutbox::take(std::vector<OutgoingLine>& into, std::size_t most) {
  std::unique_lock guard(lock_);
  ready_.wait(guard, [&] { return !entries_.empty() || closed_; });
  if (entries_.empty()) return false;
  std::size_t bytes = 0;
  while (!entries_.empty() && (into.empty() || bytes + entries_.front().line->size() <= most)) {
    Entry& entry = entries_.front();
    forget_locked(entry);
    bytes += entry.line->size();
    into.push_back(std::move(entry.line));
    entries_.pop_front();
  }
  return true;
}

std::uint64_t ClientOutbox::writer_ended() {
  const std::uint64_t bytes = empty_out(writer_gone_);
  flow_->writer_ended();
  return bytes;
}

OutgoingLine ConsoleBacklog::console_line(std::string text) {
  const std::uint64_t bytes = text.size();
  alive_->fetch_add(bytes);
  return OutgoingLine(new std::string(std::move(text)), [alive = alive_, bytes](const std::string* line) {
    alive->fetch_sub(bytes);
    delete line;
  });
}

void ConsoleBacklog::watch(const std::shared_ptr<ClientOutbox>& outbox) {
  std::erase_if(outboxes_, [](const std::weak_ptr<ClientOutbox>& known) { return known.expired(); });
  outboxes_.push_back(outbox);
}

void ConsoleBacklog::trim() {
  if (alive_->load() <= limit_) return;
  std::vector<std::shared_ptr<ClientOutbox>> holding;
  for (const auto& known : outboxes_) {
    if (auto outbox = known.lock()) holding.push_back(std::move(outbox));
  }
  // The oldest line waiting anywhere is the oldest waiting in every outbox that holds it.
  while (alive_->load() > limit_) {
    std::optional<std::uint64_t> oldest;
    for (const auto& outbox : holding) {
      const auto first = outbox->oldest_console();
      if (first && (!oldest || *first < *oldest)) oldest = first;
    }
    if (!oldest) return;
    for (const auto& outbox : holding) outbox->drop_console(*oldest);
  }
}

}  // namespace vantrel::game::host
