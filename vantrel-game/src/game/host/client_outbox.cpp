#include "game/host/client_outbox.hpp"

#include <algorithm>
#include <utility>

namespace vantrel::game::host {

// The console lines some client is still to be written, numbered in the order they came,
// and the place of every outbox that follows them. What lies before every place has been
// taken by every writer, or given way, and goes.
struct ConsoleLog {
  struct Line {
    OutgoingLine line;
    std::uint64_t serial = 0;
    // The bytes of every line appended before this one.
    std::uint64_t offset = 0;
  };

  explicit ConsoleLog(std::uint64_t limit) : limit(limit) {}

  [[nodiscard]] std::uint64_t end() const { return first + lines.size(); }
  [[nodiscard]] std::uint64_t offset_at(std::uint64_t index) const {
    return index >= end() ? appended : lines[index - first].offset;
  }

  // Drops the lines before every place, and the oldest while more than the limit is kept.
  void forget_unneeded(std::vector<OutgoingLine>& released) {
    const std::uint64_t needed = places.empty() ? end() : *places.begin();
    while (!lines.empty() && (first < needed || appended - lines.front().offset > limit)) {
      released.push_back(std::move(lines.front().line));
      lines.pop_front();
      ++first;
    }
  }

  const std::uint64_t limit;
  std::mutex lock;  // guards every member below, and the outboxes' places
  std::deque<Line> lines;
  std::uint64_t first = 0;     // the number of `lines.front()`
  std::uint64_t appended = 0;  // bytes of every line ever appended
  // The place of every outbox that follows the log: the number of its next line.
  std::multiset<std::uint64_t> places;
  // Writers that wait for the next line.
  std::vector<std::weak_ptr<ClientOutbox>> waiting;
};

ConsoleBacklog::ConsoleBacklog(std::uint64_t limit) : log_(std::make_shared<ConsoleLog>(limit)) {}

OutgoingLine ConsoleBacklog::console_line(std::string text) {
  const std::uint64_t bytes = text.size();
  alive_->fetch_add(bytes);
  return OutgoingLine(new std::string(std::move(text)), [alive = alive_, bytes](const std::string* line) {
    alive->fetch_sub(bytes);
    delete line;
  });
}

void ConsoleBacklog::append(OutgoingLine line, std::uint64_t serial) {
  // Declared first, so that they go after the lock: a line dropped here may be the last
  // copy, and an outbox woken here may be the last of it.
  std::vector<OutgoingLine> released;
  std::vector<std::shared_ptr<ClientOutbox>> to_wake;
  {
    std::lock_guard guard(log_->lock);
    if (log_->places.empty()) return;
    const std::uint64_t bytes = line->size();
    log_->lines.push_back(ConsoleLog::Line{std::move(line), serial, log_->appended});
    log_->appended += bytes;
    log_->forget_unneeded(released);
    for (auto& waiting : log_->waiting) {
      auto outbox = waiting.lock();
      if (!outbox) continue;
      outbox->waits_for_console_ = false;
      to_wake.push_back(std::move(outbox));
    }
    log_->waiting.clear();
  }
  for (const auto& outbox : to_wake) outbox->wake();
}

ClientOutbox::ClientOutbox(std::shared_ptr<ClientFlow> flow, const ConsoleBacklog& backlog)
    : flow_(std::move(flow)), log_(backlog.log_) {
  std::lock_guard guard(log_->lock);
  place_ = log_->places.insert(log_->end());
}

ClientOutbox::~ClientOutbox() {
  std::vector<OutgoingLine> released;
  std::lock_guard guard(log_->lock);
  stop_following_locked(released);
  // Its place on the list of writers to wake would keep its memory until the next line.
  if (waits_for_console_) {
    std::erase_if(log_->waiting, [](const std::weak_ptr<ClientOutbox>& waiting) { return waiting.expired(); });
  }
}

ClientOutbox::Push ClientOutbox::push(OutgoingLine line, std::uint64_t serial) {
  const std::uint64_t bytes = line->size();
  {
    std::lock_guard guard(lock_);
    if (closed_ || writer_gone_) return Push::refused;
    // The flow counts what the writer has taken and not yet written too.
    const std::uint64_t waiting = flow_->unsent_bytes();
    if (waiting > kClientSoftBound && waiting + bytes > kClientHardBound) return Push::past_limit;
    // The writer gives up on such a client itself when it has waited that long already as
    // the soft bound is passed; after that only this line can.
    if (waiting + bytes > kClientSoftBound) {
      const auto stalled_since = flow_->writer_stalled_since();
      if (stalled_since && std::chrono::steady_clock::now() - *stalled_since >= kClientReadPatience) {
        return Push::read_too_little;
      }
    }
    entries_.push_back(Entry{std::move(line), serial});
    flow_->line_queued(bytes);
  }
  ready_.notify_one();
  return Push::kept;
}

ClientOutbox::ConsoleView ClientOutbox::console_view_locked() const {
  if (!following_) return {};
  const ConsoleLog& log = *log_;
  // What the log dropped before the client got to it is missed.
  ConsoleView view{std::max(*place_, log.first), std::min(console_end_, log.end())};
  if (view.begin >= view.end) return {view.end, view.end};
  // The oldest give way until the console lines fit the soft bound on their own, and all
  // that waits fits the backlog of lines: a large event costs the client none of them.
  const std::uint64_t room = kConsoleLineBacklog - std::min<std::uint64_t>(kConsoleLineBacklog, entries_.size());
  if (view.end - view.begin > room) view.begin = view.end - room;
  const std::uint64_t end_offset = log.offset_at(view.end);
  if (end_offset - log.offset_at(view.begin) > kClientSoftBound) {
    const auto from = std::lower_bound(
        log.lines.begin() + static_cast<std::ptrdiff_t>(view.begin - log.first),
        log.lines.begin() + static_cast<std::ptrdiff_t>(view.end - log.first), end_offset - kClientSoftBound,
        [](const ConsoleLog::Line& line, std::uint64_t offset) { return line.offset < offset; });
    view.begin = log.first + static_cast<std::uint64_t>(from - log.lines.begin());
  }
  return view;
}

void ClientOutbox::move_place_locked(std::uint64_t place, std::vector<OutgoingLine>& released) {
  if (!following_ || place == *place_) return;
  const bool was_first = place_ == log_->places.begin();
  log_->places.erase(place_);
  place_ = log_->places.insert(place);
  if (was_first) log_->forget_unneeded(released);
}

void ClientOutbox::stop_following_locked(std::vector<OutgoingLine>& released) {
  if (!following_) return;
  following_ = false;
  log_->places.erase(place_);
  log_->forget_unneeded(released);
}

std::size_t ClientOutbox::waiting() const {
  std::lock_guard guard(lock_);
  std::lock_guard log_guard(log_->lock);
  const ConsoleView view = console_view_locked();
  return entries_.size() + static_cast<std::size_t>(view.end - view.begin);
}

void ClientOutbox::close() {
  {
    std::lock_guard guard(lock_);
    std::lock_guard log_guard(log_->lock);
    closed_ = true;
    console_end_ = std::min(console_end_, log_->end());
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
  // They go after the locks: the last holder of a console line counts it out of the
  // backlog.
  std::deque<Entry> dropped;
  std::vector<OutgoingLine> released;
  {
    std::lock_guard guard(lock_);
    std::lock_guard log_guard(log_->lock);
    mark = true;
    dropped.swap(entries_);
    stop_following_locked(released);
  }
  ready_.notify_all();
  std::uint64_t bytes = 0;
  for (const Entry& entry : dropped) bytes += entry.line->size();
  return bytes;
}

void ClientOutbox::wake() {
  // Taken, so that a writer between its look at the log and its wait is not missed.
  { std::lock_guard guard(lock_); }
  ready_.notify_one();
}

bool ClientOutbox::take(std::vector<OutgoingLine>& into, std::size_t most) {
  std::vector<OutgoingLine> released;  // goes after the locks
  std::unique_lock guard(lock_);
  while (true) {
    {
      std::lock_guard log_guard(log_->lock);
      const ConsoleView view = console_view_locked();
      if (!entries_.empty() || view.begin < view.end) {
        // Own lines and console lines in the order they came, at most `most` bytes.
        std::size_t bytes = 0;
        std::size_t console_bytes = 0;
        std::uint64_t next = view.begin;
        while (true) {
          const bool console_next =
              next < view.end && (entries_.empty() || log_->lines[next - log_->first].serial < entries_.front().serial);
          if (!console_next && entries_.empty()) break;
          const OutgoingLine& line = console_next ? log_->lines[next - log_->first].line : entries_.front().line;
          if (!into.empty() && bytes + line->size() > most) break;
          bytes += line->size();
          into.push_back(line);
          if (console_next) {
            console_bytes += line->size();
            ++next;
          } else {
            entries_.pop_front();
          }
        }
        move_place_locked(next, released);
        // Taken, a console line counts for this client until it is written.
        flow_->line_queued(console_bytes);
        return true;
      }
      if (closed_) return false;
      if (!waits_for_console_) {
        waits_for_console_ = true;
        log_->waiting.push_back(weak_from_this());
      }
    }
    ready_.wait(guard);
  }
}

std::uint64_t ClientOutbox::writer_ended() {
  const std::uint64_t bytes = empty_out(writer_gone_);
  flow_->writer_ended();
  return bytes;
}

}  // namespace vantrel::game::host
