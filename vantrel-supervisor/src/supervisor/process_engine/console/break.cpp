#include "supervisor/process_engine/console/break.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace vantrel::supervisor {
namespace {

struct BuilderSlot {
  std::shared_mutex lock;  // guards builder
  std::optional<ConsoleBreakBuilder> builder;
};

BuilderSlot& slot() {
  static BuilderSlot instance;
  return instance;
}

}  // namespace

void register_console_break_builder(ConsoleBreakBuilder builder) {
  std::unique_lock guard(slot().lock);
  slot().builder = std::move(builder);
}

std::optional<ConsoleBreakBuilder> console_break_builder() {
  std::shared_lock guard(slot().lock);
  return slot().builder;
}

}  // namespace vantrel::supervisor
