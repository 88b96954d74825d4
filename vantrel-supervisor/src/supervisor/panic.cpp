#include "supervisor/panic.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "supervisor/log/report.hpp"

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

// Leading frames of these functions are the panic's own plumbing (the fatal routine, the
// terminate handler and the runtime's way to it), not where it came from.
constexpr std::array<std::string_view, 7> kPanicMachinery = {
    "vantrel::supervisor::panic", "std::terminate", "__cxxabiv1::",        "__cxa_",
    "__gxx_personality",          "_Unwind_",       "boost::stacktrace::",
};

bool is_panic_machinery(const boost::stacktrace::frame& frame) {
  const std::string name = frame.name();
  return std::any_of(kPanicMachinery.begin(), kPanicMachinery.end(),
                     [&](std::string_view machinery) { return name.starts_with(machinery); });
}

// The frames of this thread from its caller's caller on (without the function that calls
// this one), each at its call rather than where the call returns to: a call that never
// returns may be the last instruction of its function, and the address after it already
// belongs to the next function in the program.
[[gnu::noinline]] std::vector<boost::stacktrace::frame> calling_frames() {
  std::vector<boost::stacktrace::frame> frames;
  for (const auto& frame : boost::stacktrace::stacktrace(2, static_cast<std::size_t>(-1))) {
    const auto address = reinterpret_cast<std::uintptr_t>(frame.address());
    frames.emplace_back(address == 0 ? frame.address() : reinterpret_cast<const void*>(address - 1));
  }
  return frames;
}

// Frames numbered from 0 as boost renders a whole trace: " 0# ", "10# ".
std::string render_frames(const std::vector<boost::stacktrace::frame>& frames, std::size_t first) {
  std::string out;
  for (std::size_t i = first; i < frames.size(); ++i) {
    out += fmt::format("{:>2}# {}\n", i - first, boost::stacktrace::to_string(frames[i]));
  }
  return out;
}

// The backtrace of the panicking thread below the panic machinery.
std::string raising_code_backtrace() {
  const auto frames = calling_frames();
  std::size_t first = 0;
  while (first < frames.size() && is_panic_machinery(frames[first])) ++first;
  return render_frames(frames, first);
}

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

std::string capture_backtrace() { return render_frames(calling_frames(), 0); }

std::string panic_message_line(const PanicInfo& info) {
  return fmt::format("{} (at {}:{})", info.message.value_or("unknown panic"), info.file, info.line);
}

void report_panic_on_stderr(const PanicInfo& info) {
  log_report(fmt::format("Fatal internal error: {}\nbacktrace:\n{}", panic_message_line(info), info.backtrace));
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
      const std::string backtrace = raising_code_backtrace();
      if (handler) handler(PanicInfo{message, file, line, backtrace});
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
