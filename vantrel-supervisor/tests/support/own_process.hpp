// Running one test in a process of its own, for a test whose subject is process-wide
// state that other tests in the same process may have changed for good (the seal key,
// once installed, stays for the life of the process).
#pragma once

namespace vantrel::test {

// In the process that runs the test: starts the test program again with a filter that
// names only the running test, waits for it, records a failure with its output unless
// that test ran and passed there, and answers false: the caller returns. In the process
// started so: answers true, and the test goes on there.
[[nodiscard]] bool in_own_process();

}  // namespace vantrel::test
