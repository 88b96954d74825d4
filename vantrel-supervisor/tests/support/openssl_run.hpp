// The openssl program, run by tests that make or inspect keys, requests and certificates.
#pragma once

#include <string>
#include <vector>

#include "supervisor/children/command.hpp"

namespace vantrel::test {

// Runs `openssl` with the arguments and its standard output and error captured. Throws
// when the program cannot be started at all.
[[nodiscard]] supervisor::CapturedOutput run_openssl(const std::vector<std::string>& args);

}  // namespace vantrel::test
