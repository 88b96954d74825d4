// The writer thread of one host.sock client: it writes the lines queued in the client's
// outbox as the client reads them, and gives up on a client that falls too far behind
// with a last line that says why.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "game/host/clients/flow.hpp"
#include "game/host/clients/outbox.hpp"
#include "game/host/freed_memory.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::game::host {

// How long a client dropped for falling behind has to take the end of its last line and
// the line that says why.
inline constexpr std::chrono::seconds kFarewellPatience{5};

// Writes the queued lines in order until the outbox is closed and empty or a write fails.
// A client dropped for falling behind (by the loop past a bound, or by the writer once it
// has read nothing for `kClientReadPatience` while past the soft bound or after it has
// stopped sending) gets the end of the line it was in the middle of and then an `error`
// event "too_far_behind", as far as it takes them within `kFarewellPatience`; what else
// it was owed is let go at the drop. While the client reads nothing the writer sleeps
// until its socket or that moment wakes it. At the end the connection is shut down both
// ways (unless a write failed), the outbox drops what is left, and the memory let go of
// is given back when that is due.
void client_writer(std::shared_ptr<ClientOutbox> outbox, std::shared_ptr<ClientFlow> flow, supervisor::unique_fd socket,
                   std::shared_ptr<FreedMemory> memory);

// What is logged when a client is closed for reading nothing for `kClientReadPatience`
// while more than the soft bound waited for it: the same text whether its writer or the
// loop gives it up.
[[nodiscard]] std::string read_too_little_text();

}  // namespace vantrel::game::host
