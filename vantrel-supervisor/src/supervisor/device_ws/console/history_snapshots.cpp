#include "supervisor/device_ws/console/history_snapshots.hpp"

#include <utility>

namespace vantrel::supervisor::device_ws {

std::shared_ptr<const ConsoleSnapshot> ConsoleSnapshots::take(ConsoleBackend& backend, const std::string& server_id,
                                                              Clock::time_point now) {
  std::lock_guard guard(lock_);
  // Copies no peer holds any more are let go of.
  std::erase_if(kept_, [](const auto& kept) { return kept.second.snapshot.expired(); });
  const auto found = kept_.find(server_id);
  if (found != kept_.end() && now - found->second.at <= console_snapshot_reuse) {
    if (auto snapshot = found->second.snapshot.lock()) {
      // The console has printed not too many lines since, and none of the copy's went with a
      // restart: those it no longer keeps were pushed out by newer ones, which it counts.
      const ConsoleBatch since = backend.read_console(server_id, snapshot->first, 0);
      if (since.resume_cursor - snapshot->first == since.missed &&
          since.next_cursor - snapshot->next <= console_snapshot_reuse_lines) {
        return snapshot;
      }
    }
  }
  ConsoleBatch batch = backend.read_console(server_id, 0, every_kept_line);
  auto snapshot = std::make_shared<ConsoleSnapshot>();
  snapshot->first = batch.resume_cursor - batch.lines.size();
  snapshot->next = batch.next_cursor;
  snapshot->lines = std::move(batch.lines);
  kept_[server_id] = Kept{snapshot, now};
  return snapshot;
}

}  // namespace vantrel::supervisor::device_ws
