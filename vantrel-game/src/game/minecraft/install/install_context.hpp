// What every step of a Minecraft server install is handed besides its own inputs: where
// its progress lines go and how it learns that the user has cancelled. Both may be called
// from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace vantrel::game::minecraft_install {

// Receives one line of text for the user (a console line of the server).
using LogSink = std::function<void(std::string_view)>;
// True once the user has cancelled.
using CancelCheck = std::function<bool()>;

}  // namespace vantrel::game::minecraft_install
