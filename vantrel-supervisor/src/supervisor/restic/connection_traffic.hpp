// What restic's own TCP connections have moved, as the kernel counts it for each one and
// tells it through its socket diagnostics (NETLINK_SOCK_DIAG): whether restic gets bytes
// through to its repository, whatever restic prints about it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::supervisor::restic {

// The far end of a TCP connection.
struct TcpFarEnd {
  int family = 0;                          // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> address{};  // network byte order; IPv4 in the first four bytes
  std::uint16_t port = 0;

  friend bool operator==(const TcpFarEnd&, const TcpFarEnd&) = default;
};

struct TcpConnectionCount {
  std::uint64_t inode = 0;
  TcpFarEnd far_end;
  std::uint64_t bytes_acked = 0;     // sent, and acknowledged by the far end
  std::uint64_t bytes_received = 0;  // received from the far end
  std::uint8_t state = 0;            // TCP_ESTABLISHED and its kin
  std::uint32_t unacked = 0;         // written by the process, not yet acknowledged by the far end
  std::uint32_t unread = 0;          // received, not yet read by the process
};

// What one process's connections did from one look to the next.
struct TrafficMoved {
  // What their far ends took at the pace of the path, and what came from them, all
  // together. A far end took bytes at the pace of the path when they were acknowledged
  // while more waited for it, at the look before and at this one: a nearer end that takes
  // everything at once (a proxy, a local tunnel) leaves nothing waiting, and acknowledges
  // what it has not delivered.
  std::uint64_t bytes = 0;
  // Of it, what came from the far ends.
  std::uint64_t came = 0;
  // Some of it came from the far ends.
  bool received = false;
  // What a nearer end acknowledged with nothing seen to wait for it (all at once, as a proxy,
  // a tunnel or a socket buffer takes what it is given): bytes that may still be on their
  // way to the far end.
  std::uint64_t taken = 0;
  // Of all such bytes, on the connections still open, what may still be on its way: what
  // each took since it last sent more after an answer of its far end. restic sends more
  // after an answer only once the far end has read what came before (HTTP/1 sends the next
  // request once the last is answered; HTTP/2 sends into the room the server's window
  // updates give back as it reads), so what a connection had taken before is taken for read;
  // what HTTP/2's window lets the server leave unread at that moment (a megabyte for restic's
  // REST server) goes unseen. However much went through a connection, this is never more
  // than what it took since.
  std::uint64_t unconfirmed = 0;
  // The kernel told the counts at this look: without them, nothing above is known.
  bool looked = false;
  // An open connection holds bytes its far end has not acknowledged yet: the process waits
  // for the far end to take them.
  bool waiting = false;
  // An open connection holds bytes the process has not read yet: what it waits for is its
  // own reading, not the far end.
  bool unread = false;
  // The process holds an open connection: one it can be waiting on.
  bool held = false;
};

// The far end a Go network error names: "dial tcp 1.2.3.4:443: connect: connection
// refused", "read tcp 127.0.0.1:5->[::1]:443: read: connection reset by peer". Nothing when
// it names none ("dial tcp: lookup backups.example: no such host").
[[nodiscard]] std::optional<TcpFarEnd> far_end_named_in(std::string_view error);

// A process with more sockets than this has them counted only up to it: restic keeps a
// handful open.
inline constexpr std::size_t process_socket_limit = 4096;

// The inodes of the sockets among the open descriptors of process `pid`, sorted, at most
// process_socket_limit of them. Error: the errno of opening its descriptor folder.
[[nodiscard]] std::expected<std::vector<std::uint64_t>, int> process_socket_inodes(pid_t pid);

// The IPv4 and IPv6 TCP connections of this network namespace whose inode is one of
// `inodes` (sorted), with what each has moved. Needs no privilege. Error: the errno of the
// netlink socket, of a refused dump (the kernel's own, e.g. ENOENT without socket
// diagnostics), or EBADMSG for an answer that is truncated or not well formed.
[[nodiscard]] std::expected<std::vector<TcpConnectionCount>, int> tcp_connection_counts(
    std::span<const std::uint64_t> inodes);

// Takes the connections of one datagram of the kernel's answer to the dump request
// `sequence` whose inode is one of `inodes` (sorted) into `counts`. True once the dump's end
// has come. Errors as above.
[[nodiscard]] std::expected<bool, int> take_connection_datagram(std::span<const std::byte> datagram,
                                                                std::uint32_t sequence,
                                                                std::span<const std::uint64_t> inodes,
                                                                std::vector<TcpConnectionCount>& counts);

// The traffic of one process's connections from one look to the next. Only connections
// on which the far end has sent something count: a server that resets every connection
// before it says a word has acknowledged nothing that matters, and a name lookup's
// connection (port 53) is not the repository. A connection first seen at a look counts
// only with what came from its far end: what it sent before is not known to have been
// taken at the pace of the path (a new connection's first burst is what a nearer end
// takes at once).
class ConnectionTraffic {
 public:
  explicit ConnectionTraffic(pid_t pid) : pid_(pid) {}

  // Looks again: what such connections have moved since the last look, and whether they
  // wait on either side.
  [[nodiscard]] TrafficMoved moved();
  // Looks again, taking what the connections have moved so far as the new start; what each
  // had taken unconfirmed stays so.
  void rebase();

  // The far end of the connection that last moved bytes (of the first seen, before one
  // has): where the repository answered last.
  [[nodiscard]] const std::optional<TcpFarEnd>& far_end() const { return far_end_; }
  // True once a far end has sent more on a connection after what it had sent when the
  // connection was first seen: an answer to what the process sent after the first reply,
  // which a proxy's own reply to CONNECT, the only bytes of a proxy that passes nothing on,
  // is not.
  [[nodiscard]] bool answered_again() const { return answered_again_; }
  // False once the kernel would not tell (a machine without socket diagnostics): there is
  // nothing to look at from then on.
  [[nodiscard]] bool usable() const { return usable_; }

 private:
  std::optional<std::vector<TcpConnectionCount>> look();

  // A connection as the last look saw it, what it had taken that may still be on its way,
  // and whether its far end has answered since it last took any.
  struct Followed {
    TcpConnectionCount count;
    std::uint64_t unconfirmed = 0;
    bool answered = false;
  };

  pid_t pid_;
  std::vector<Followed> last_;  // sorted by inode
  std::optional<TcpFarEnd> far_end_;
  bool answered_again_ = false;
  bool usable_ = true;
};

}  // namespace vantrel::supervisor::restic
