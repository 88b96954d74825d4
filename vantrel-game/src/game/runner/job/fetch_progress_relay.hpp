// A fetch's progress as the client sees it: each report of the fetch pipeline becomes one
// protocol event for the server, sent at once, on whichever fetch thread made it.
#pragma once

#include <string>

#include "game/protocol/event_sink.hpp"
#include "supervisor/fetcher/fetch_request.hpp"

namespace vantrel::game::runner {

struct FetchProgressContext {
  protocol::EventSink sink;
  std::string server_id;
};

// Status and byte counts become `fetch-progress`; a sign-in link shown for the download
// becomes `sign-in` and its success `signed-in`, both with purpose "download".
void relay_fetch_progress(const FetchProgressContext& context, const supervisor::FetchProgress& progress);

}  // namespace vantrel::game::runner
