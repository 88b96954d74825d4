#include "game/host/clients/outbox.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/text/missed_console_lines.hpp"

namespace vantrel::game::host {

std::string missed_lines_notice(const std::string& server_id, std::uint64_t lines) {
  std::string line = core::json::write_compact(core::json::Value{{"event", "server-log"},
                                                                 {"serverId", server_id},
                                                                 {"stream", "host"},
                                                                 {"line", core::missed_console_lines_text(lines)}});
  line.push_back('\n');
  return line;
}

// The console lines some client is still to be written, numbered in the order they came,
// and the place of every outbox that follows them. What lies before every place has been
// taken by every writer, or given way, and goes.
struct ConsoleLog {
  // A server some of whose lines were appended: how many, and how many of them the log
  // has let go of.
  struct Server {
    ConsoleSource id;
    std::uint64_t appended = 0;
    std::uint64_t forgotten = 0;
  };
  struct Line {
    OutgoingLine line;
    Server* server = nullptr;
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
      ++lines.front().server->forgotten;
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
  // Every server that has had a line appended; its lines point at it.
  std::map<ConsoleSource, Server> servers;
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

ConsoleSource ConsoleBacklog::source(const std::string& server_id) {
  if (const auto known = sources_.find(server_id); known != sources_.end()) return known->second;
  return sources_.emplace(server_id, std::make_shared<const std::string>(server_id)).first->second;
}

void ConsoleBacklog::append(OutgoingLine line, std::uint64_t serial, ConsoleSource source) {
  // Declared first, so that they go after the lock: a line dropped here may be the last
  // copy, and an outbox woken here may be the last of it.
  std::vector<OutgoingLine> released;
  std::vector<std::shared_ptr<ClientOutbox>> to_wake;
  {
    std::lock_guard guard(log_->lock);
    if (log_->places.empty()) return;
    const std::uint64_t bytes = line->size();
    ConsoleLog::Server& server = log_->servers[source];
    if (!server.id) server.id = std::move(source);
    ++server.appended;
    log_->lines.push_back(ConsoleLog::Line{std::move(line), &server, serial, log_->appended});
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
  for (const auto& [source, server] : log_->servers) counted_[source] = server.appended;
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
    flow_->line_queued(bytes, false);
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

void ClientOutbox::count_missed_locked(std::uint64_t begin) {
  if (!following_ || begin <= *place_) return;
  std::uint64_t from = *place_;
  if (from < log_->first) {
    // Every line the log has let go of lies before its first.
    for (const auto& [source, server] : log_->servers) {
      std::uint64_t& counted = counted_[source];
      if (server.forgotten > counted) missed_[source] += server.forgotten - counted;
      counted = std::max(counted, server.forgotten);
    }
    from = log_->first;
  }
  // Once for each line the client misses, when it reads again.
  for (std::uint64_t index = from; index < begin; ++index) {
    const ConsoleSource& source = log_->lines[index - log_->first].server->id;
    ++missed_[source];
    ++counted_[source];
  }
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
  {
    std::lock_guard guard(lock_);
    abandoned_ = true;
  }
  return empty_out(closed_);
}

bool ClientOutbox::abandoned() const {
  std::lock_guard guard(lock_);
  return abandoned_;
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
    missed_.clear();
  }
  ready_.notify_all();
  std::uint64_t bytes = 0;
  for (const Entry& entry : dropped) bytes += entry.line->size();
  if (bytes > 0) flow_->line_gone(bytes, false);
  return bytes;
}

void ClientOutbox::wake() {
  // Taken, so that a writer between its look at the log and its wait is not missed.
  { std::lock_guard guard(lock_); }
  ready_.notify_one();
}

bool ClientOutbox::take(std::vector<TakenLine>& into, std::size_t most) {
  std::vector<OutgoingLine> released;  // goes after the locks
  std::unique_lock guard(lock_);
  while (true) {
    if (abandoned_) return false;
    {
      std::lock_guard log_guard(log_->lock);
      const ConsoleView view = console_view_locked();
      if (!entries_.empty() || view.begin < view.end) {
        // The notices first: the client reads of the lines it missed before the lines
        // after them.
        count_missed_locked(view.begin);
        for (const auto& [source, lines] : missed_) {
          auto notice = std::make_shared<const std::string>(missed_lines_notice(*source, lines));
          flow_->line_queued(notice->size(), true);
          into.push_back(TakenLine{std::move(notice), true});
        }
        missed_.clear();
        // Own lines and console lines in the order they came, at most `most` bytes (at
        // least one line): counted first, so that `into` grows once to just their number.
        const auto console_first = [&](std::uint64_t next, std::deque<Entry>::const_iterator own) {
          return next < view.end && (own == entries_.end() || log_->lines[next - log_->first].serial < own->serial);
        };
        std::size_t count = 0;
        std::size_t bytes = 0;
        {
          std::uint64_t next = view.begin;
          auto own = entries_.cbegin();
          while (next < view.end || own != entries_.cend()) {
            const bool console_next = console_first(next, own);
            const std::size_t size = console_next ? log_->lines[next - log_->first].line->size() : own->line->size();
            if (count > 0 && bytes + size > most) break;
            bytes += size;
            ++count;
            if (console_next) {
              ++next;
            } else {
              ++own;
            }
          }
        }
        into.reserve(into.size() + count);
        std::size_t console_bytes = 0;
        std::uint64_t next = view.begin;
        for (std::size_t i = 0; i < count; ++i) {
          if (console_first(next, entries_.cbegin())) {
            const ConsoleLog::Line& line = log_->lines[next - log_->first];
            console_bytes += line.line->size();
            ++counted_[line.server->id];
            into.push_back(TakenLine{line.line, true});
            ++next;
          } else {
            into.push_back(TakenLine{std::move(entries_.front().line), false});
            entries_.pop_front();
          }
        }
        move_place_locked(next, released);
        // Taken, a console line counts for this client until it is written.
        flow_->line_queued(console_bytes, true);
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
