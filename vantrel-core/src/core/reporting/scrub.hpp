// What players say to each other stays on the computer: a Minecraft console line that
// carries chat keeps only the part that tells who spoke and when.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::core::reporting {

inline constexpr std::string_view kChatMarker = "[chat redacted]";

// One console line (without its line end) as it may be sent: player chat, emotes and
// whispers cut after the speaker, server commands without their arguments, and IP
// addresses redacted in lines that are not chat.
[[nodiscard]] std::string scrub_chat_line(std::string_view line);

}  // namespace vantrel::core::reporting
