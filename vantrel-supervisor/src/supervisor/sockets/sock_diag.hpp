// The kernel's socket diagnostics (NETLINK_SOCK_DIAG): a dump of this network namespace's
// TCP sockets, and the walk of the datagrams it answers with, one record per socket.
#pragma once

#include <linux/inet_diag.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>

namespace vantrel::supervisor {

// Called with each socket's record and the bytes of the attributes after it (rtattr framed).
// An error stops the walk and is its outcome.
using SockDiagVisit =
    std::function<std::expected<void, int>(const inet_diag_msg& diag, std::span<const std::byte> attributes)>;

// Asks the kernel for every IPv4 and IPv6 TCP socket of this network namespace in one of
// `states` (a mask of 1 << TCP_*), with the extensions of `extensions` (a mask of
// 1 << (INET_DIAG_* - 1)), and calls `visit` with each. Needs no privilege. Error: the errno
// of the netlink socket, of a refused dump (the kernel's own, e.g. ENOENT without socket
// diagnostics), EBADMSG for an answer that is truncated or not well formed, or what `visit`
// returned.
[[nodiscard]] std::expected<void, int> dump_tcp_sockets(std::uint32_t states, std::uint8_t extensions,
                                                        const SockDiagVisit& visit);

// Walks one datagram of the kernel's answer to the dump request `sequence`, calling `visit`
// with each socket's record. True once the dump's end has come. Errors as above.
[[nodiscard]] std::expected<bool, int> walk_sock_diag_datagram(std::span<const std::byte> datagram,
                                                               std::uint32_t sequence, const SockDiagVisit& visit);

}  // namespace vantrel::supervisor
