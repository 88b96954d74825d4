#include "support/openssl_run.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace vantrel::test {

supervisor::CapturedOutput run_openssl(const std::vector<std::string>& args) {
  supervisor::ChildCommand command;
  command.program = "openssl";
  command.args = args;
  command.stdout_mode = supervisor::Stdio::pipe;
  command.stderr_mode = supervisor::Stdio::pipe;
  auto output = supervisor::capture_output(std::move(command));
  if (!output) throw std::runtime_error(std::string("openssl could not be run: ") + std::strerror(output.error()));
  return std::move(*output);
}

}  // namespace vantrel::test
