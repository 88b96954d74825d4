// What the blocking HTTP routines tell a person who waits on them. While a `FetchNotes`
// scope is alive on a thread, every document or file those routines fetch on that thread
// is named before its first attempt, and every failed attempt that will be tried again is
// told with the pause before the next one, so a slow or absent network is not silence.
// Without a scope they say nothing.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace vantrel::supervisor {

using FetchNoteSink = std::function<void(std::string_view line)>;

// Sends the notes of the routines that run on the creating thread to `sink` until the scope
// ends; a scope made inside another takes over until it ends and then gives the notes back.
// The sink is called on that thread only.
class FetchNotes {
 public:
  explicit FetchNotes(FetchNoteSink sink);
  FetchNotes(const FetchNotes&) = delete;
  FetchNotes& operator=(const FetchNotes&) = delete;
  ~FetchNotes();

 private:
  FetchNoteSink sink_;
  const FetchNoteSink* outer_;
};

// "[Vantrel] Fetching {document}..." with the document `address` names.
void note_fetching(std::string_view address);

// "[Vantrel] Fetching {document} failed (attempt {n} of {attempts}); trying again in {s}."
// with the pause in seconds ("now" for no pause).
void note_retry(std::string_view address, int failed_attempt, int attempts, std::chrono::milliseconds pause);

}  // namespace vantrel::supervisor
