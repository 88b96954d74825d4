// The local-network announcement of a Minecraft Java server: the text a server multicasts
// so that clients on the same network list it, with its message of the day and port. A
// pure function; the host's announcer and the desktop addon send what it gives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::core::minecraft {

struct LanAnnouncement {
  std::string payload;               // "[MOTD]<message>[/MOTD][AD]<port>[/AD]"
  std::string group = "224.0.2.60";  // the multicast group
  std::uint16_t port = 4445;         // where the datagrams go (not the server's port)
  std::uint64_t interval_ms = 1500;  // one datagram this often

  friend bool operator==(const LanAnnouncement&, const LanAnnouncement&) = default;
};

// The message of the day is cleaned first: line breaks become blanks, hexadecimal colour
// sequences ("§x" and six "§"-digit pairs) go, the closing tags "[/MOTD]" and "[/AD]" go
// (so the payload cannot be cut short), white space runs become one blank, and a message
// with nothing visible left becomes "A Minecraft Server".
[[nodiscard]] LanAnnouncement lan_announcement(std::string_view motd, std::uint16_t port);

}  // namespace vantrel::core::minecraft
