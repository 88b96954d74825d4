#include "game/host/workers/tree_ends.hpp"

#include <algorithm>
#include <utility>

#include "game/host/workers/game_leftovers.hpp"

namespace vantrel::game::host {

void end_worker_tree(WorkerTree tree) {
  // Whatever still carries the worker's ownership name goes with it.
  tree.job.reset();
  // The worker has been collected, and its claim on the server folder with it: what its
  // game left running there goes too.
  if (tree.game_folder && tree.worker) end_game_leftovers(tree.server_id, *tree.game_folder, *tree.worker);
}

TreeEnds::~TreeEnds() {
  for (auto& thread : threads_) (void)thread.join();
}

bool TreeEnds::start(WorkerTree& tree, HostSender post) {
  std::erase_if(threads_, [](auto& thread) {
    if (!thread.is_finished()) return false;
    (void)thread.join();
    return true;
  });
  // Shared with the body, so that a thread that cannot start gives the tree back.
  auto handed = std::make_shared<WorkerTree>(std::move(tree));
  auto thread = supervisor::spawn_thread(supervisor::ThreadOptions{.name = "tree-end"}, [handed, post]() mutable {
    const std::string server_id = handed->server_id;
    const std::uint64_t token = handed->worker_token;
    end_worker_tree(std::move(*handed));
    (void)post.send(WorkerTreeEnded{server_id, token});
  });
  if (!thread) {
    tree = std::move(*handed);
    return false;
  }
  threads_.push_back(std::move(*thread));
  return true;
}

std::size_t TreeEnds::running() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(threads_, [](const auto& thread) { return !thread.is_finished(); }));
}

}  // namespace vantrel::game::host
