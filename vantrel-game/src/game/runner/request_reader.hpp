// The worker's request reader: a thread of its own that cuts standard input into lines,
// hands each request that reads as a `Command` to the command loop, answers malformed
// requests itself, and decides when the input is over (its end, a read failure, or a
// line longer than 1 MiB). When it ends, the loop sees the channel close.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "game/protocol/command.hpp"
#include "game/protocol/event_sink.hpp"
#include "supervisor/threads/channel.hpp"

namespace vantrel::game::runner {

// How many accepted requests may wait for the command loop. While that many wait, the
// reader reads no further: a writer faster than the loop then fills the input pipe and
// waits on it, instead of filling this process's memory with requests.
inline constexpr std::size_t kWaitingRequests = 64;

// The channel from the reader to the command loop, holding at most kWaitingRequests.
[[nodiscard]] supervisor::Channel<protocol::Command> make_request_channel();

// Reads requests from `input` until one of the ends above, or until the loop is gone.
// Lines take at most 1 MiB, their line feed included; a longer line is never read to its
// end. A full channel holds the reader, and so the input, until the loop takes a request.
// `input` stays open; the sending end and the sink are released on return.
void run_request_reader(int input, supervisor::Sender<protocol::Command> commands, protocol::EventSink sink);

// Starts the reader on standard input on an unnamed thread of its own, detached: it
// ends with the input, or stays blocked on it until the process exits. The error is the
// operating system's reason when no thread could be made.
[[nodiscard]] std::expected<void, std::string> start_request_reader(supervisor::Sender<protocol::Command> commands,
                                                                    protocol::EventSink sink);

}  // namespace vantrel::game::runner
