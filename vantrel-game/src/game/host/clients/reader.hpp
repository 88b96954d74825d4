// The one thread that reads the request lines of every host.sock client and posts them to
// the loop, and the loop's end of it, through which the loop hands it each new client.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "game/host/clients/flow.hpp"
#include "game/host/event_sink.hpp"
#include "game/host/message.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::host {

// The longest request line, its line feed included.
inline constexpr std::size_t kLongestRequestLine = 1'048'576;

// What the loop and the reader thread share; defined beside the reader.
struct ClientReaderInbox;

// The loop's end of the reader thread: it hands the thread each new client's socket, and
// letting go of it ends the thread, which closes every socket it reads. An empty link (a
// loop that tests drive by hand) has no reader: what it is handed is closed.
class ClientReaderLink {
 public:
  ClientReaderLink() = default;
  explicit ClientReaderLink(std::shared_ptr<ClientReaderInbox> inbox);
  ClientReaderLink(ClientReaderLink&& other) noexcept = default;
  ClientReaderLink& operator=(ClientReaderLink&& other) noexcept;
  ClientReaderLink(const ClientReaderLink&) = delete;
  ClientReaderLink& operator=(const ClientReaderLink&) = delete;
  ~ClientReaderLink();

  // What asks the reader to look again at the client `id` that it holds back; it may be
  // called from any thread. Does nothing for an empty link.
  [[nodiscard]] std::function<void()> asker(ClientId id) const;
  // The reader reads `socket` from now on and posts what it reads under `id`, holding the
  // client back while `flow` says it is too far ahead of the host.
  void hand_over(ClientId id, supervisor::unique_fd socket, std::shared_ptr<ClientFlow> flow);

 private:
  void let_go();

  std::shared_ptr<ClientReaderInbox> inbox_;
};

// Starts the one thread that reads the clients' request lines (at most 1 MiB each) and
// posts each JSON object; other lines are logged and skipped. A client whose stream ends
// or fails is posted as `ClientGone`; one that brings a longer line is shut down both ways
// first. A client with 64 requests waiting for the loop or 1 MiB of lines other than
// console lines not yet written to it is not read until both are below half; meanwhile
// the end of its sending is still seen, and told to its writer. Console lines, which give
// way when too many wait, never hold a client back. The thread ends when a post fails or
// the link is let go. A thread that cannot start is fatal.
[[nodiscard]] std::expected<ClientReaderLink, std::string> start_client_reader(HostSender post);

}  // namespace vantrel::game::host
