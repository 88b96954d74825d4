// The user's state folder of a test process: a folder of its own, made as the process
// starts and removed as it ends, named by XDG_STATE_HOME for the process and every child
// it starts. No test reads, makes or changes the developer's own state folder, where the
// program keeps the key that seals its records. A test program started by a test keeps
// the folder of the test that started it.
#pragma once

#include <filesystem>

namespace vantrel::test {

// The folder XDG_STATE_HOME names in this test process.
[[nodiscard]] const std::filesystem::path& test_state_home();

}  // namespace vantrel::test
