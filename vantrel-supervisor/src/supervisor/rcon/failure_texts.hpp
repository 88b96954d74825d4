// The texts with which the remote console clients fail, one per kind of failure and
// shared by all of them; callers pass them on to the person unchanged.
#pragma once

#include <string_view>

namespace vantrel::supervisor::rcon_text {

inline constexpr std::string_view too_long = "that command is too long for this server's console.";
inline constexpr std::string_view invalid_address = "this server's console address is not a valid one.";
inline constexpr std::string_view not_answering = "this server is not answering its console right now.";
inline constexpr std::string_view refused_password = "this server refused the console password.";
inline constexpr std::string_view unreadable = "this server's console sent something unreadable.";
inline constexpr std::string_view no_reply = "the server took the command and sent no reply.";
// The server answered, but the reply waited for its share of the memory that replies
// share for longer than its command may take.
inline constexpr std::string_view memory_busy = "other large replies are using the console's memory right now.";

}  // namespace vantrel::supervisor::rcon_text
