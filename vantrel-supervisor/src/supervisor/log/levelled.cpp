#include "supervisor/log/levelled.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace vantrel::supervisor {
namespace {

std::atomic<int> max_level_value{static_cast<int>(LogLevel::off)};

struct ReceiverSlot {
  std::mutex lock;  // guards `receiver`
  std::shared_ptr<const LogReceiver> receiver;
};

ReceiverSlot& receiver_slot() {
  static ReceiverSlot slot;
  return slot;
}

}  // namespace

void set_log_receiver(LogReceiver receiver) {
  auto installed = receiver ? std::make_shared<const LogReceiver>(std::move(receiver)) : nullptr;
  ReceiverSlot& slot = receiver_slot();
  std::lock_guard guard(slot.lock);
  slot.receiver = std::move(installed);
}

void set_max_log_level(LogLevel level) { max_level_value.store(static_cast<int>(level), std::memory_order_relaxed); }

bool log_enabled(LogLevel level) {
  return level != LogLevel::off && static_cast<int>(level) <= max_level_value.load(std::memory_order_relaxed);
}

void emit_log_record(LogLevel level, std::string_view target, std::string_view text) {
  if (!log_enabled(level)) return;
  std::shared_ptr<const LogReceiver> receiver;
  {
    ReceiverSlot& slot = receiver_slot();
    std::lock_guard guard(slot.lock);
    receiver = slot.receiver;
  }
  // Called outside the lock so that a receiver may log, or be replaced, itself.
  if (receiver) (*receiver)(level, target, text);
}

}  // namespace vantrel::supervisor
