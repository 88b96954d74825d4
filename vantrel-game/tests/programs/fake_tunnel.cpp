// A stand-in for the gateway tunnel program (a WireGuard proxy): started as
// `fake_tunnel -c <conf>`, it carries out the steps its configuration file
// lists, one per line, then runs until it is killed. The steps let a test make
// it write the log lines the runner reads:
//   out TEXT          write TEXT and a line feed on standard output
//   err TEXT          the same on standard error
//   out-crlf TEXT     write TEXT, "\r\n" on standard output
//   out-hex HEX       write the bytes given in hexadecimal on standard output,
//   then "\n" repeat N STEP     carry out STEP (one of the above) N times
//   pid-file PATH     write its pid and a line feed to PATH
//   sleep MS          pause
//   wait-file PATH    pause until PATH exists
//   exit N            exit with status N at once
//   grandchild PATH   start a child of its own that writes its pid to PATH and
//   pauses
//   bare-env          run itself again (the same pid) with an environment that
//                     holds only FAKE_TUNNEL_STEPS: the ownership marker its
//                     parent gave it is gone, so no scan finds it; the steps start
//                     over, this one skipped
// Lines that name no step (such as a real proxy's sections) are ignored.
// Without "-c" and a readable file it exits with status 2. When
// FAKE_TUNNEL_STEPS names a file, its lines are carried out after the
// configuration's, so a test can script a program whose configuration the host
// writes.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

char **program_arguments = nullptr;

void write_all(int fd, const std::string &text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) std::exit(3);  // nobody reads the log any more
    done += static_cast<std::size_t>(n);
  }
}

std::string from_hex(const std::string &hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

void run_step(const std::string &step) {
  const std::size_t space = step.find(' ');
  const std::string name = step.substr(0, space);
  const std::string rest = space == std::string::npos ? std::string() : step.substr(space + 1);
  if (name == "out") {
    write_all(1, rest + "\n");
  } else if (name == "err") {
    write_all(2, rest + "\n");
  } else if (name == "out-crlf") {
    write_all(1, rest + "\r\n");
  } else if (name == "out-hex") {
    write_all(1, from_hex(rest) + "\n");
  } else if (name == "repeat") {
    const std::size_t next = rest.find(' ');
    const int times = std::atoi(rest.substr(0, next).c_str());
    for (int i = 0; i < times; ++i) run_step(rest.substr(next + 1));
  } else if (name == "pid-file") {
    std::ofstream(rest) << ::getpid() << "\n";
  } else if (name == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
  } else if (name == "wait-file") {
    while (::access(rest.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } else if (name == "exit") {
    std::exit(std::atoi(rest.c_str()));
  } else if (name == "bare-env") {
    if (std::getenv("FAKE_TUNNEL_BARE") != nullptr) return;
    const char *steps_file = std::getenv("FAKE_TUNNEL_STEPS");
    std::string steps = std::string("FAKE_TUNNEL_STEPS=") + (steps_file != nullptr ? steps_file : "");
    std::string bare = "FAKE_TUNNEL_BARE=1";
    char *environment[] = {bare.data(), steps.data(), nullptr};
    ::execve("/proc/self/exe", program_arguments, environment);
    std::exit(4);
  } else if (name == "grandchild") {
    if (::fork() == 0) {
      std::ofstream(rest) << ::getpid() << "\n";
      for (;;) ::pause();
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  program_arguments = argv;
  if (argc != 3 || std::string(argv[1]) != "-c") return 2;
  std::ifstream conf(argv[2]);
  if (!conf) return 2;
  std::string step;
  while (std::getline(conf, step)) run_step(step);
  if (const char *steps_file = std::getenv("FAKE_TUNNEL_STEPS"); steps_file != nullptr) {
    std::ifstream steps(steps_file);
    while (std::getline(steps, step)) run_step(step);
  }
  for (;;) ::pause();
}
