// The ends of the process trees that collected workers leave: each runs beside the loop on
// a thread of its own, so that a tree that takes its kill passes to their bound holds up
// nothing else the host does, and its end is posted back to the loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "game/host/message.hpp"
#include "game/runner/folder/server_folder_claim.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/thread.hpp"

namespace vantrel::game::host {

// What is left of a collected worker to end: its own tree (its ownership name), and what
// its game left running in the server folder, as that worker recorded it.
struct WorkerTree {
  std::string server_id;
  std::uint64_t worker_token = 0;
  std::unique_ptr<supervisor::GameJob> job;
  std::optional<std::filesystem::path> game_folder;
  std::optional<runner::RunProcess> worker;
};

// Ends the worker's job (its kill passes) and what its game left in its folder; a tree
// that outlasts the passes is named in the log by the job's end.
void end_worker_tree(WorkerTree tree);

// Owns the threads that end the trees, named "tree-end"; joins those that have finished
// whenever it starts another, and every one when it goes (each ends within the bound of
// its kill passes).
class TreeEnds {
 public:
  TreeEnds() = default;
  TreeEnds(const TreeEnds&) = delete;
  TreeEnds& operator=(const TreeEnds&) = delete;
  ~TreeEnds();

  // Ends `tree` on a thread of its own and then posts `WorkerTreeEnded` for it. False
  // when no thread could be started: `tree` is then left to the caller, untouched.
  [[nodiscard]] bool start(WorkerTree& tree, HostSender post);

  // Ends in progress.
  [[nodiscard]] std::size_t running() const;

 private:
  std::vector<supervisor::ThreadHandle<void>> threads_;
};

}  // namespace vantrel::game::host
