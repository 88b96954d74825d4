// Whether the host that host.json names is alive. A host killed a moment ago still looks
// alive in every other way until it has exited: its process id answers a signal 0 and its
// socket accepts connections (the system queues them). Only a host whose loop runs
// answers a hello.
#pragma once

#include <chrono>
#include <filesystem>

#include "game/host/instance/discovery.hpp"

namespace vantrel::game::host {

// How long a starting host waits for the answer of the host that holds the lock.
inline constexpr std::chrono::milliseconds kLiveHostAnswerWait{3000};

// True when `record` names the folder's own host.sock and the host listening there
// answers an observer's hello with `ready` within `wait`. Anything else (another
// endpoint, no connection, silence, an end, other answers only) is false.
[[nodiscard]] bool published_host_answers(const std::filesystem::path& folder, const Discovery& record,
                                          std::chrono::milliseconds wait);

}  // namespace vantrel::game::host
