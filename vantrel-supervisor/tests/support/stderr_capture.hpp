// Running a piece of code with this process's standard error sent into a pipe, to read
// the diagnostic lines it writes.
#pragma once

#include <functional>
#include <string>

namespace vantrel::test {

// Gives everything `body` (and any thread meanwhile) wrote on standard error.
[[nodiscard]] std::string capture_stderr(const std::function<void()>& body);

}  // namespace vantrel::test
