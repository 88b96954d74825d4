// Starts one owned game process the way the server runner does, then stays alive so a
// test can kill it and watch what happens to the tree it started.
//
//   owned_tree_holder PROGRAM [ARG...]
//
// Prints "owner <ownership name>" and "pid <child pid>", then copies the child's standard
// output to its own, line by line; once that ends it sleeps until killed. Everything runs
// on the main thread, which is the thread the child's parent-death signal follows.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "supervisor/job/spawn.hpp"

namespace {

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel::supervisor;
  if (argc < 2) {
    write_all(STDERR_FILENO, "usage: owned_tree_holder PROGRAM [ARG...]\n");
    return 2;
  }
  ProcessSpec spec;
  spec.program = argv[1];
  for (int i = 2; i < argc; ++i) spec.args.emplace_back(argv[i]);
  auto process = spawn_game_process(std::move(spec));
  if (!process) {
    write_all(STDERR_FILENO, process.error() + "\n");
    return 1;
  }
  write_all(STDOUT_FILENO, "owner " + process->control->job->name() + "\n");
  write_all(STDOUT_FILENO, "pid " + std::to_string(process->pid) + "\n");

  auto output = take_process_stdout(*process);
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(output->get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    write_all(STDOUT_FILENO, std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  while (true) ::pause();
}
