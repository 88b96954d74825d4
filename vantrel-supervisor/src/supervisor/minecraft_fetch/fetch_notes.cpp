#include "supervisor/minecraft_fetch/fetch_notes.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "supervisor/minecraft_fetch/host_for_message.hpp"

namespace vantrel::supervisor {
namespace {

// The innermost scope of this thread; it outlives every call that reads it.
thread_local const FetchNoteSink* current_sink = nullptr;

void note(const std::string& line) {
  if (current_sink != nullptr && *current_sink) (*current_sink)(line);
}

std::string pause_text(std::chrono::milliseconds pause) {
  if (pause.count() <= 0) return "now";
  if (pause.count() % 1000 == 0) return fmt::format("in {} s", pause.count() / 1000);
  return fmt::format("in {:.1f} s", static_cast<double>(pause.count()) / 1000.0);
}

}  // namespace

FetchNotes::FetchNotes(FetchNoteSink sink) : sink_(std::move(sink)), outer_(current_sink) { current_sink = &sink_; }

FetchNotes::~FetchNotes() { current_sink = outer_; }

void note_fetching(std::string_view address) {
  if (current_sink == nullptr) return;
  note(fmt::format("[Vantrel] Fetching {}...", url_document_for_message(address)));
}

void note_retry(std::string_view address, int failed_attempt, int attempts, std::chrono::milliseconds pause) {
  if (current_sink == nullptr) return;
  note(fmt::format("[Vantrel] Fetching {} failed (attempt {} of {}); trying again {}.",
                   url_document_for_message(address), failed_attempt, attempts, pause_text(pause)));
}

}  // namespace vantrel::supervisor
