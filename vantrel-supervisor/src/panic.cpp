#include "supervisor/panic.hpp"


#include <cstdlib>
#include <exception>
#include <mutex>
#include <sstream>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "supervisor/log_report.hpp"

namespace vantrel::supervisor {
namespace {

struct PanicHandlerSlot {
  std::mutex lock;  // guards `handler`
  PanicHandler handler = report_panic_on_stderr;
};

PanicHandlerSlot& panic_handler_slot() {
  static PanicHandlerSlot slot;
  return slot;
}

thread_local bool panicking = false;

}  // namespace

PanicHandler replace_panic_handler(PanicHandler handler) {
  auto& slot = panic_handler_slot();
  std::lock_guard guard(slot.lock);
  std::swap(slot.handler, handler);
  return handler;
}

void put_panic_handler_in_front(PanicHandler front) {
  auto& slot = panic_handler_slot();
  std::lock_guard guard(slot.lock);
  slot.handler = [front = std::move(front), previous = std::move(slot.handler)](const PanicInfo& info) {
    if (front) front(info);
    if (previous) previous(info);
  };
}

std::string capture_backtrace() {
  std::ostringstream out;
  // Skip this function's own frame.
  out << boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1));
  return std::move(out).str();
}

std::string panic_message_line(const PanicInfo& info) {
  return fmt::format("{} (at {}:{})", info.message.value_or("unknown panic"), info.file, info.line);
}

void report_panic_on_stderr(const PanicInfo& info) {
  log_report(fmt::format("Fatal internal error: {}\nbacktrace:\n{}", panic_message_line(info), capture_backtrace()));
}

void panic_at(std::optional<std::string_view> message, std::string_view file, std::uint32_t line) {
  if (!panicking) {
    panicking = true;
    PanicHandler handler;
    {
      auto& slot = panic_handler_slot();
      std::lock_guard guard(slot.lock);
      handler = slot.handler;
    }
    try {
      if (handler) handler(PanicInfo{message, file, line});
    } catch (...) {
      // Nothing a handler throws may keep the process from ending.
    }
  }
  std::abort();
}

void panic(std::optional<std::string_view> message, std::source_location where) {
  panic_at(message, where.file_name(), where.line());
}

void panic_on_terminate() {
  const std::source_location here = std::source_location::current();
  if (auto escaped = std::current_exception()) {
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& error) {
      const std::string text = fmt::format("uncaught exception: {}", error.what());
      panic_at(text, here.file_name(), here.line());
    } catch (...) {
    }
  }
  panic_at(std::nullopt, here.file_name(), here.line());
}

}  // namespace vantrel::supervisor
