// The worker's request reader: a thread of its own that cuts standard input into lines,
// hands each request that reads as a `Command` to the command loop, answers malformed
// requests itself, and decides when the input is over (its end, a read failure, or a
// line longer than 1 MiB). When it ends, the loop sees the channel close.
#pragma once

#include <expected>
#include <string>

#include "game/protocol/command.hpp"
#include "game/protocol/event_sink.hpp"
#include "supervisor/channel.hpp"

namespace vantrel::game::runner {

// Reads requests from `input` until one of the ends above, or until the loop is gone.
// Lines take at most 1 MiB, their line feed included; a longer line is never read to its
// end. `input` stays open; the sending end and the sink are released on return.
void run_request_reader(int input, supervisor::Sender<protocol::Command> commands, protocol::EventSink sink);

// Starts the reader on standard input on an unnamed thread of its own, detached: it
// ends with the input, or stays blocked on it until the process exits. The error is the
// operating system's reason when no thread could be made.
[[nodiscard]] std::expected<void, std::string> start_request_reader(supervisor::Sender<protocol::Command> commands,
                                                                    protocol::EventSink sink);

}  // namespace vantrel::game::runner
