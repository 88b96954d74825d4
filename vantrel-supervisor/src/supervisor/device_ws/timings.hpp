// The periods and limits of the device WebSocket server in one record. The program uses
// the defaults; tests shorten (or lengthen) them to reach a behaviour without waiting for
// its real period.
#pragma once

#include <chrono>

namespace vantrel::supervisor::device_ws {

struct DeviceWsTimings {
  std::chrono::milliseconds upgrade_limit{5'000};  // admission to the end of the opening handshake
  std::chrono::milliseconds auth_window{5'000};    // end of set-up to authentication
  std::chrono::milliseconds ping_period{30'000};
  std::chrono::milliseconds console_tick{250};
  // After a session has ended, how long its pump may still write while the peer takes no
  // byte of it (the last messages to a peer that stopped reading) before it is aborted and
  // the socket closed; and how long it may write at most, however steadily the peer takes
  // them.
  std::chrono::milliseconds pump_grace{10'000};
  std::chrono::milliseconds pump_limit{60'000};
  // How long a peer may take nothing of what is being written to it before it is closed:
  // a peer far away or on a slow link still takes some bytes every moment.
  std::chrono::milliseconds read_patience{10'000};
  std::chrono::milliseconds accept_retry{250};
  std::chrono::milliseconds public_handshake_limit{5'000};  // PROXY header and TLS together
  // How long a connection that has not signed in may owe the server the rest of a step it
  // has begun (its request, its PROXY line, its TLS hello) and still count as moving.
  std::chrono::milliseconds stall_after{500};
  // The round trip counted for such a connection until it has replied to an answer of the
  // server's: it then owes its reply for `stall_after` and twice its round trip, but never
  // longer than `longest_stall`, however slow it shows itself.
  std::chrono::milliseconds assumed_round_trip{500};
  std::chrono::milliseconds longest_stall{3'000};
  std::chrono::milliseconds shutdown_limit{1'000};
  // How long one second of the certificate manager's schedule lasts (its order limit, its
  // delays and its longest sleep); its log lines name the schedule's own seconds.
  std::chrono::microseconds certificate_second{1'000'000};
  // How long a peer's device answer and server list are trusted before they are asked
  // again (a revoked right must not last as long as the connection); the rights behind
  // the consoles a peer follows are looked at again as often.
  std::chrono::milliseconds membership_life{60'000};
  // The shortest time between two fetches of the signing keys forced by unknown key ids.
  std::chrono::milliseconds key_refetch{30'000};
};

// The timings in force; read by each task when it starts.
[[nodiscard]] DeviceWsTimings device_ws_timings();
void set_device_ws_timings(const DeviceWsTimings& timings);

}  // namespace vantrel::supervisor::device_ws
