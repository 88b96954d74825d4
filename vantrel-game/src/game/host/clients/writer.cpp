#include "game/host/clients/writer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "game/host/clients/event_line.hpp"
#include "supervisor/log/limited.hpp"

namespace vantrel::game::host {

std::string read_too_little_text() {
  return fmt::format("A client read nothing for {} seconds while more than {} MiB waited for it; closing it.",
                     kClientReadPatience.count(), kClientSoftBound / (1024 * 1024));
}

namespace {

// Bytes of lines a writer takes at once when several wait, written together.
constexpr std::size_t kClientWriteBatch = 256 * 1024;
// Lines one write hands the socket at most.
constexpr std::size_t kLinesPerWrite = 64;
// The longest a writer waits for a client that has stopped sending before it looks again
// at whether the loop has dropped it.
constexpr int kWriterLookMs = 1000;

using WriterClock = std::chrono::steady_clock;

// Why a writer gives up on a client that has read nothing for `stalled`; nothing while it
// waits on. A client that still sends may be slow for a while as long as what waits for
// it stays within the soft bound; one that has stopped sending is owed only what waits.
std::optional<std::string> client_reads_too_little(const ClientOutbox& outbox, const ClientFlow& flow,
                                                   WriterClock::duration stalled) {
  if (stalled < kClientReadPatience) return std::nullopt;
  if (flow.unsent_bytes() > kClientSoftBound) return read_too_little_text();
  if (outbox.closed() || flow.has_ended_sending()) {
    return fmt::format("A client that stopped sending read nothing of its answers for {} seconds; closing it.",
                       kClientReadPatience.count());
  }
  return std::nullopt;
}

// Waits until the client's socket takes more, the client stops sending, or (while the
// writer has waited less than `kClientReadPatience`) it has read nothing for that long.
// Nothing else needs a look: the client's end, and the host shutting it down, wake the
// wait through the socket, and a line that takes it past the soft bound after that long
// gives it up at the loop. Once the client has stopped sending its end is seen already,
// and a drop by the loop no longer wakes the wait: it then looks again every second.
void client_wait_to_write(int socket, ClientFlow& flow, WriterClock::duration stalled) {
  const bool sending = !flow.has_ended_sending();
  int wait_ms = -1;
  if (stalled < kClientReadPatience) {
    wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(kClientReadPatience - stalled).count());
  }
  if (!sending && (wait_ms < 0 || wait_ms > kWriterLookMs)) wait_ms = kWriterLookMs;
  pollfd writable{socket, static_cast<short>(POLLOUT | (sending ? POLLRDHUP : 0)), 0};
  if (::poll(&writable, 1, wait_ms) > 0 && sending && (writable.revents & POLLRDHUP) != 0) flow.sending_ended();
}

// What a writer has taken and not yet written, oldest first: the first line `offset`
// bytes in. A line is let go as soon as it has been written whole.
struct Unwritten {
  std::vector<TakenLine> lines;
  std::size_t first = 0;
  std::size_t offset = 0;

  [[nodiscard]] bool empty() const { return first == lines.size(); }
  // Lets go of the lines from `from` on, counted as gone: the bytes.
  std::uint64_t drop(ClientFlow& flow, std::size_t from) {
    std::uint64_t bytes = 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
      if (!lines[i].line) continue;
      bytes += lines[i].line->size();
      flow.line_gone(lines[i].line->size(), lines[i].console);
    }
    lines.resize(std::min(from, lines.size()));
    if (first > lines.size()) first = lines.size();
    return bytes;
  }
  void clear() {
    lines.clear();
    first = 0;
    offset = 0;
  }
};

// The last line a client dropped for falling behind gets, after the end of the line it
// was in the middle of.
const OutgoingLine& farewell_line() {
  static const OutgoingLine line = event_line(core::json::Value{
      {"event", "error"},
      {"code", "too_far_behind"},
      {"message",
       "This client fell too far behind in reading what the Vantrel host sent it, so the host closed the "
       "connection; it may reconnect."}});
  return line;
}

enum class Sent { some, nothing, failed };

// One send of as much of `unwritten` as the socket takes now, never waiting, straight
// from the lines themselves: each line written whole is let go at once, and counts whole
// until then. `written` grows by the bytes sent.
Sent send_some(int socket, Unwritten& unwritten, ClientFlow& flow, std::uint64_t& written) {
  std::array<iovec, kLinesPerWrite> pieces{};
  std::size_t count = 0;
  for (std::size_t i = unwritten.first; i < unwritten.lines.size() && count < pieces.size(); ++i, ++count) {
    const std::string& line = *unwritten.lines[i].line;
    const std::size_t skip = i == unwritten.first ? unwritten.offset : 0;
    pieces[count] = iovec{const_cast<char*>(line.data() + skip), line.size() - skip};
  }
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = count;
  const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent < 0 && errno == EINTR) return Sent::some;
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::nothing;
  if (sent <= 0) return Sent::failed;
  written += static_cast<std::uint64_t>(sent);
  auto left = static_cast<std::size_t>(sent);
  while (left > 0) {
    TakenLine& taken = unwritten.lines[unwritten.first];
    const std::size_t rest = taken.line->size() - unwritten.offset;
    if (left < rest) {
      unwritten.offset += left;
      break;
    }
    left -= rest;
    flow.line_gone(taken.line->size(), taken.console);
    taken.line.reset();
    ++unwritten.first;
    unwritten.offset = 0;
  }
  return Sent::some;
}

enum class Written { whole, failed, dropped };

// Writes what the writer has taken as the client takes it until it is all written, the
// client has read too little for too long (the writer then drops it), or it has been
// dropped by the loop. While the client reads nothing the writer sleeps until its socket
// or that moment wakes it.
Written write_taken(int socket, Unwritten& unwritten, ClientOutbox& outbox, ClientFlow& flow, std::uint64_t& written) {
  std::optional<WriterClock::time_point> stalled_since;
  while (!unwritten.empty()) {
    if (outbox.abandoned()) return Written::dropped;
    const Sent sent = send_some(socket, unwritten, flow, written);
    if (sent == Sent::failed) return Written::failed;
    if (sent == Sent::some) {
      if (stalled_since) flow.writer_moving();
      stalled_since.reset();
      continue;
    }
    const auto now = WriterClock::now();
    if (!stalled_since) {
      stalled_since = now;
      flow.writer_stalled(now);
    }
    if (auto why = client_reads_too_little(outbox, flow, now - *stalled_since)) {
      // The text is the same for every client given up on for the same reason.
      supervisor::log_limited_line(*why, *why);
      return Written::dropped;
    }
    client_wait_to_write(socket, flow, now - *stalled_since);
  }
  return Written::whole;
}

// A client dropped for falling behind: it is sent the end of the line it was in the
// middle of (none begun: nothing of what was taken), so that what it got ends with a
// whole line, then the farewell line, as far as its socket takes them within
// `kFarewellPatience`. The rest of what was taken goes first. False when a send failed.
bool say_farewell(int socket, Unwritten& unwritten, ClientFlow& flow, std::uint64_t& unsent, std::uint64_t& written) {
  unsent += unwritten.drop(flow, unwritten.offset > 0 ? unwritten.first + 1 : unwritten.first);
  flow.line_queued(farewell_line()->size(), true);
  unwritten.lines.push_back(TakenLine{farewell_line(), true});
  const auto give_up = WriterClock::now() + kFarewellPatience;
  while (!unwritten.empty()) {
    const Sent sent = send_some(socket, unwritten, flow, written);
    if (sent == Sent::failed) return false;
    if (sent == Sent::some) continue;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - WriterClock::now()).count();
    if (left <= 0) break;
    pollfd writable{socket, POLLOUT, 0};
    (void)::poll(&writable, 1, static_cast<int>(left));
  }
  unsent += unwritten.drop(flow, unwritten.first);
  return true;
}

}  // namespace

void client_writer(std::shared_ptr<ClientOutbox> outbox, std::shared_ptr<ClientFlow> flow, supervisor::unique_fd socket,
                   std::shared_ptr<FreedMemory> memory) {
  Unwritten unwritten;
  std::uint64_t unsent = 0;
  // Written since the outbox was last found empty: a backlog that has drained.
  std::uint64_t drained = 0;
  Written last = Written::whole;
  // Lines that wait together go out in one write, a bounded batch at a time: what the
  // writer has taken no longer waits in the outbox, where the line count sees it, so it
  // must not take everything. The lines are written from where they are, shared with
  // other clients' outboxes and the console log, never copied.
  while (outbox->take(unwritten.lines, kClientWriteBatch)) {
    last = write_taken(socket.get(), unwritten, *outbox, *flow, drained);
    if (last != Written::whole) break;
    unwritten.clear();
    if (outbox->waiting() == 0) memory->freed(std::exchange(drained, 0));
  }
  if (last == Written::dropped || (last == Written::whole && outbox->abandoned())) {
    // What waited goes now, whoever dropped the client (a drop by the loop has emptied
    // the outbox already); the host reads no more of it.
    memory->freed(outbox->abandon());
    (void)::shutdown(socket.get(), SHUT_RD);
    if (!say_farewell(socket.get(), unwritten, *flow, unsent, drained)) last = Written::failed;
  }
  // A client written all it was owed, or dropped, is shut down both ways: it sees its end
  // even while the host's other descriptors of the socket stay open a moment longer.
  if (last != Written::failed) (void)::shutdown(socket.get(), SHUT_RDWR);
  unsent += unwritten.drop(*flow, unwritten.first);
  unsent += outbox->writer_ended();
  unwritten.lines = std::vector<TakenLine>();
  memory->freed(unsent + drained);
}

}  // namespace vantrel::game::host
