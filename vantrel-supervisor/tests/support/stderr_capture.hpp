// Running a piece of code with this process's standard error sent into a pipe, to read
// the diagnostic lines it writes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vantrel::test {

// Gives everything `body` (and any thread meanwhile) wrote on standard error.
[[nodiscard]] std::string capture_stderr(const std::function<void()>& body);

// The same, handing each whole line (without its newline) to `on_line` as soon as it is
// written, on the reading thread, for tests that act when a line appears.
[[nodiscard]] std::string capture_stderr(const std::function<void()>& body,
                                         const std::function<void(std::string_view)>& on_line);

}  // namespace vantrel::test
