// How far one host client is ahead of the host: its requests posted to the loop and not
// yet taken, and the bytes of lines queued for it and not yet written. The client reader
// stops reading a client that is too far ahead and reads it again once the host has
// caught up; meanwhile what the client sends waits in its socket, and then its sends
// wait. Nothing it sent is dropped, and nothing in the host grows with its pace. Console
// lines count towards what the client is owed but never hold its requests: they give way
// when too many wait, so a client that follows a busy console is still heard (a stop it
// sends reaches the game however fast the game prints).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace vantrel::game::host {

// Requests of one client waiting for the loop at which its reader stops reading it.
inline constexpr std::uint64_t kMostWaitingRequests = 64;
// Bytes of lines other than console lines waiting to be written to one client at which
// its reader stops reading it.
inline constexpr std::uint64_t kMostUnsentBytes = 1024 * 1024;

class ClientFlow {
 public:
  // `ask_back` asks the reader to look at the client again; it may be called from any
  // thread and must not wait.
  explicit ClientFlow(std::function<void()> ask_back = {});
  ClientFlow(const ClientFlow&) = delete;
  ClientFlow& operator=(const ClientFlow&) = delete;

  // The reader: true when the client is not to be read for now. The client is then held
  // until `resume_if_caught_up` says otherwise, after the reader has been asked back.
  [[nodiscard]] bool hold_if_ahead();
  // The reader, once asked back: true when the held client may be read again (both
  // counts below half their limit); false leaves it held until it is asked back again.
  [[nodiscard]] bool resume_if_caught_up();

  // The reader posted one request; the loop took one (through `RequestTicket`).
  void request_posted();
  void request_taken();
  // The loop queued a line for the client; the writer wrote it (or it was dropped unsent).
  // A line counts whole until it has gone: that is the memory it holds. `console`: a
  // console line, which never holds the client's requests.
  void line_queued(std::size_t bytes, bool console);
  void line_gone(std::size_t bytes, bool console);
  // The writer has ended: nothing queued for the client will be written any more, so
  // unsent lines no longer hold its requests back.
  void writer_ended();
  // The reader saw the client end its side while it held the client back: what waits in
  // its socket is the last it sends, and its writer need not wait for ever on a client
  // that does not read the answers.
  void sending_ended();

  // The writer has found the client's socket full since `since`, and waits for it to
  // read; or it writes again.
  void writer_stalled(std::chrono::steady_clock::time_point since);
  void writer_moving();
  // Since when the writer waits for the client to read; nothing while it writes.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> writer_stalled_since() const;

  [[nodiscard]] std::uint64_t waiting_requests() const { return requests_.load(); }
  // Every line not yet gone, console lines too.
  [[nodiscard]] std::uint64_t unsent_bytes() const { return unsent_.load(); }
  [[nodiscard]] bool has_ended_sending() const { return sending_ended_.load(); }

 private:
  [[nodiscard]] bool ahead() const;
  [[nodiscard]] bool caught_up() const;
  void ask_back_if_caught_up();

  std::function<void()> ask_back_;
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> unsent_{0};
  // Of them, the lines other than console lines: what holds the client's requests.
  std::atomic<std::uint64_t> lasting_{0};
  std::atomic<bool> writer_gone_{false};
  std::atomic<bool> sending_ended_{false};
  // The steady clock's ticks when the writer began to wait; kWriterMoving while it writes.
  static constexpr auto kWriterMoving = std::numeric_limits<std::chrono::steady_clock::rep>::min();
  std::atomic<std::chrono::steady_clock::rep> stalled_since_{kWriterMoving};
  // Set by the reader when it holds the client; the others ask it back only then.
  std::atomic<bool> held_{false};
  // The reader has been asked back and has not looked yet: one ask is enough.
  std::atomic<bool> asked_{false};
};

// One request on its way to the loop: it counts as waiting from the reader's post until
// the loop has handled the message that carries it.
class RequestTicket {
 public:
  RequestTicket() = default;
  explicit RequestTicket(std::shared_ptr<ClientFlow> flow);
  RequestTicket(RequestTicket&& other) noexcept = default;
  RequestTicket& operator=(RequestTicket&& other) noexcept;
  RequestTicket(const RequestTicket&) = delete;
  RequestTicket& operator=(const RequestTicket&) = delete;
  ~RequestTicket();

 private:
  std::shared_ptr<ClientFlow> flow_;
};

}  // namespace vantrel::game::host
