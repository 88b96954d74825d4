// Unrecoverable internal failures ("panics"): a broken invariant or failed internal check
// that carries a message and the place in the source where it was raised. One fatal
// routine runs the process's panic handler and then aborts; the handler by default
// reports the failure with a backtrace on standard error, and a program may put its own
// handler in front of it (the host's crash files), keeping the previous one to call.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace vantrel::supervisor {

struct PanicInfo {
  std::optional<std::string_view> message;  // none: the failure carried no text
  std::string_view file;
  std::uint32_t line = 0;
  // The panicking thread's backtrace as capture_backtrace renders it, taken before any
  // handler ran and starting at the code that raised the panic: the panic machinery's
  // own frames, the same in every panic, are left out.
  std::string_view backtrace;
};

using PanicHandler = std::function<void(const PanicInfo&)>;

// Puts `handler` in place and returns the one that was there before.
PanicHandler replace_panic_handler(PanicHandler handler);

// Makes `front` run first, followed by the handler that was in place.
void put_panic_handler_in_front(PanicHandler front);

// The handler a process starts with: "[time] Fatal internal error: {message} (at
// {file}:{line})", "backtrace:" and the failing thread's backtrace on standard error.
void report_panic_on_stderr(const PanicInfo& info);

// The calling thread's backtrace from its caller on: one numbered frame per line
// (" 0# "), with its symbol and, where known, " at " its source file and line, else
// " in " its library.
[[nodiscard]] std::string capture_backtrace();

// "{message} (at {file}:{line})", "unknown panic" standing for a missing message.
[[nodiscard]] std::string panic_message_line(const PanicInfo& info);

// Runs the panic handler on this thread and aborts the process. A panic raised while a
// handler of this thread runs aborts at once.
[[noreturn]] void panic_at(std::optional<std::string_view> message, std::string_view file, std::uint32_t line);
[[noreturn]] void panic(std::optional<std::string_view> message,
                        std::source_location where = std::source_location::current());

// A terminate handler that turns an escaped exception (its what() text) or any other
// termination into a panic.
[[noreturn]] void panic_on_terminate();

}  // namespace vantrel::supervisor
