#include "game/host/client_outbox.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "core/json/write.hpp"

namespace vantrel::game::host {

namespace {

// Bytes of console lines and of other lines, told to the flow apart.
struct LineBytes {
  std::uint64_t console = 0;
  std::uint64_t lasting = 0;
  void add(const OutgoingLine& line, bool console_line) { (console_line ? console : lasting) += line->size(); }
  [[nodiscard]] std::uint64_t total() const { return console + lasting; }
};

void count_gone(ClientFlow& flow, const LineBytes& bytes) {
  if (bytes.console > 0) flow.line_gone(bytes.console, true);
  if (bytes.lasting > 0) flow.line_gone(bytes.lasting, false);
}

// 12345 as "12,345".
std::string with_thousands(std::uint64_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

}  // namespace

std::string missed_lines_notice(const std::string& server_id, std::uint64_t lines) {
  const std::string text = lines == 1
                               ? std::string("[Vantrel] 1 console line was not shown here.")
                               : fmt::format("[Vantrel] {} console lines were not shown here.", with_thousands(lines));
  std::string line = core::json::write_compact(
      core::json::Value{{"event", "server-log"}, {"serverId", server_id}, {"stream", "host"}, {"line", text}});
  line.push_back('\n');
  return line;
}

ClientOutbox::ClientOutbox(std::shared_ptr<ClientFlow> flow) : flow_(std::move(flow)) {}

ClientOutbox::Push ClientOutbox::push(OutgoingLine line, std::uint64_t serial, ConsoleSource console) {
  const std::uint64_t bytes = line->size();
  std::vector<OutgoingLine> given_way;
  std::uint64_t given_way_bytes = 0;
  Push outcome = Push::kept;
  {
    std::lock_guard guard(lock_);
    if (closed_ || writer_gone_) return Push::refused;
    // The flow counts the lines the writer has taken and not yet written too, each whole
    // until it is: what the client is owed is what the host holds for it.
    std::uint64_t waiting = flow_->unsent_bytes();
    if (console && entries_.size() >= kConsoleLineBacklog) {
      outcome = Push::skipped;
    } else {
      // Console lines give way only where that brings the client within the soft bound:
      // a large event for a client that reads costs it none of its console lines.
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
      }
    }
    if (outcome == Push::skipped) {
      count_missed_locked(console);
    } else if (outcome == Push::kept) {
      flow_->line_queued(bytes, console != nullptr);
      if (console) {
        consoles_.push_back(serial);
        console_bytes_ += bytes;
      }
      entries_.push_back(Entry{std::move(line), serial, std::move(console)});
    }
  }
  // Outside the lock: a line given way may be the last copy.
  given_way.clear();
  if (given_way_bytes > 0) flow_->line_gone(given_way_bytes, true);
  if (outcome == Push::kept) ready_.notify_one();
  return outcome;
}

void ClientOutbox::count_missed_locked(const ConsoleSource& console) {
  if (console) ++missed_[console];
}

OutgoingLine ClientOutbox::take_oldest_console_locked() {
  if (consoles_.empty()) return {};
  const std::uint64_t serial = consoles_.front();
  consoles_.pop_front();
  const auto found = std::lower_bound(entries_.begin(), entries_.end(), serial,
                                      [](const Entry& entry, std::uint64_t wanted) { return entry.serial < wanted; });
  if (found == entries_.end() || found->serial != serial) return {};
  OutgoingLine line = std::move(found->line);
  count_missed_locked(found->console);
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
  // Outside the lock: the line may be the last copy.
  flow_->line_gone(dropped->size(), true);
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
  std::deque<Entry> dropped;
  {
    std::lock_guard guard(lock_);
    mark = true;
    dropped.swap(entries_);
    consoles_.clear();
    console_bytes_ = 0;
    missed_.clear();
  }
  ready_.notify_all();
  LineBytes bytes;
  for (const Entry& entry : dropped) bytes.add(entry.line, entry.console != nullptr);
  // The lines go here, outside the lock: the last holder of a console line counts it out
  // of the backlog.
  dropped.clear();
  count_gone(*flow_, bytes);
  return bytes.total();
}

void ClientOutbox::forget_locked(const Entry& entry) {
  if (entry.console && !consoles_.empty() && consoles_.front() == entry.serial) {
    consoles_.pop_front();
    console_bytes_ -= std::min<std::uint64_t>(console_bytes_, entry.line->size());
  }
}

bool ClientOutbox::take(std::vector<TakenLine>& into, std::size_t most) {
  std::unique_lock guard(lock_);
  ready_.wait(guard, [&] { return !entries_.empty() || closed_; });
  if (entries_.empty() || abandoned_) return false;
  // The notices first: the client reads of the lines it missed before the lines after them.
  for (const auto& [console, lines] : missed_) {
    auto notice = std::make_shared<const std::string>(missed_lines_notice(*console, lines));
    flow_->line_queued(notice->size(), true);
    into.push_back(TakenLine{std::move(notice), true});
  }
  missed_.clear();
  std::size_t bytes = 0;
  while (!entries_.empty() && (bytes == 0 || bytes + entries_.front().line->size() <= most)) {
    Entry& entry = entries_.front();
    forget_locked(entry);
    bytes += entry.line->size();
    into.push_back(TakenLine{std::move(entry.line), entry.console != nullptr});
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

ConsoleSource ConsoleBacklog::source(const std::string& server_id) {
  if (const auto known = sources_.find(server_id); known != sources_.end()) return known->second;
  // A server no line of which waits anywhere is forgotten when another comes.
  std::erase_if(sources_, [](const auto& known) { return known.second.use_count() == 1; });
  return sources_.emplace(server_id, std::make_shared<const std::string>(server_id)).first->second;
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
