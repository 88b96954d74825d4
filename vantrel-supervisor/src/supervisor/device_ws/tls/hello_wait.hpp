// Waiting, without reading, for a public connection's first TLS record to be in whole, so that
// its TLS state is made only once there is a hello to answer: until then the connection holds
// its socket and little else, however long it takes over its first bytes. The bytes stay where
// they are, in the stream's pending bytes or the socket, for the TLS layer to read.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "supervisor/device_ws/connection/prefixed_stream.hpp"

namespace vantrel::supervisor::device_ws {

// How many bytes the record that `first_bytes` begin takes in all (5 while its header is not
// whole); nothing when they cannot begin a record of a TLS hello: a handshake record (type 22,
// version 3.x) of 1 to 16,384 bytes.
[[nodiscard]] std::optional<std::size_t> tls_hello_record_size(std::string_view first_bytes);

// Returns once the stream's first record is in whole, its bytes cannot begin a hello, no more
// of them are coming (the peer ended, or the socket failed or was closed under the wait); the
// handshake that follows finds out which. The socket is waited on with a low-water mark, so a
// connection that sends its hello a byte at a time is not woken for each byte.
boost::asio::awaitable<void> wait_for_tls_hello(PrefixedStream& stream);

}  // namespace vantrel::supervisor::device_ws
