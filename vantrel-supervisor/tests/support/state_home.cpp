#include "support/state_home.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::test {
namespace {

namespace fs = std::filesystem;

// Set beside XDG_STATE_HOME to the same folder: a child that finds both equal was started
// by a test process and keeps its folder.
constexpr const char* state_home_marker = "VANTREL_TEST_STATE_HOME";

struct StateHome {
  fs::path path;
  pid_t maker = 0;  // the process that made the folder, and alone removes it

  StateHome() {
    const char* inherited = std::getenv(state_home_marker);
    const char* named = std::getenv("XDG_STATE_HOME");
    if (inherited != nullptr && named != nullptr && std::string_view(inherited) == named) {
      path = named;
      return;
    }
    std::string pattern = (fs::temp_directory_path() / "vantrel-test-state-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("the test's state folder cannot be made");
      std::abort();
    }
    path = pattern;
    maker = ::getpid();
    ::setenv("XDG_STATE_HOME", pattern.c_str(), 1);
    ::setenv(state_home_marker, pattern.c_str(), 1);
  }
  StateHome(const StateHome&) = delete;
  StateHome& operator=(const StateHome&) = delete;
  ~StateHome() {
    // A child forked by a test that ends through exit() runs this too.
    if (maker != ::getpid()) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

StateHome& state_home() {
  static StateHome home;
  return home;
}

// Made before main, while the process has one thread: setenv is not safe beside threads
// that read the environment.
[[maybe_unused]] const StateHome& state_home_at_start = state_home();

}  // namespace

const fs::path& test_state_home() { return state_home().path; }

}  // namespace vantrel::test
