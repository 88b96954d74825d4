#include "game/cli/failure_details.hpp"

#include <mutex>
#include <utility>

namespace vantrel::game::cli {
namespace {

// Guards `failure_details_in_force` and the lines of every collection.
std::mutex failure_details_lock;
FailureDetailCollection* failure_details_in_force = nullptr;

}  // namespace

void note_failure_detail(std::string line) {
  std::lock_guard guard(failure_details_lock);
  FailureDetailCollection* collection = failure_details_in_force;
  if (collection == nullptr || collection->lines_.size() >= FailureDetailCollection::kMaxFailureDetails) return;
  collection->lines_.push_back(std::move(line));
}

FailureDetailCollection::FailureDetailCollection() {
  std::lock_guard guard(failure_details_lock);
  outer_ = std::exchange(failure_details_in_force, this);
}

FailureDetailCollection::~FailureDetailCollection() {
  std::lock_guard guard(failure_details_lock);
  failure_details_in_force = outer_;
}

std::vector<std::string> FailureDetailCollection::take() {
  std::lock_guard guard(failure_details_lock);
  return std::exchange(lines_, {});
}

}  // namespace vantrel::game::cli
