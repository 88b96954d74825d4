// A stand-in for a game vendor's downloader program: a real child process that prints
// what a vendor's command-line downloader prints (progress, a sign-in link and code,
// the version it would fetch), keeps a credentials file and leaves an archive where it
// is told. Plain C++ and POSIX only.
//
// The arguments are steps, run in order:
//   --print TEXT          print TEXT and a line feed on standard output
//   --stderr TEXT         print TEXT and a line feed on standard error
//   --lines N             print "progress <i>" for i from 1 to N on standard output
//   --copy FROM TO        copy the file FROM to TO (the archive it "downloads")
//   --credentials PATH    print "using saved sign-in" when PATH exists; otherwise write a
//                         token into it, world-readable as careless tools do, and print
//                         "saved sign-in"
//   --cwd                 print "cwd <folder>"
//   --pid                 print "pid <its process id>"
//   --hang                sleep until killed
//   --exit N              exit with code N at once
// Without --exit the program exits with code 0 after the last step.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void print_line(int fd, const std::string& text) {
  std::string line = text + "\n";
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n <= 0) std::exit(9);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        print_line(2, "missing value after " + step);
        std::exit(2);
      }
      return argv[++i];
    };
    if (step == "--print") {
      print_line(1, next());
    } else if (step == "--stderr") {
      print_line(2, next());
    } else if (step == "--lines") {
      const int count = std::atoi(next().c_str());
      for (int n = 1; n <= count; ++n) print_line(1, "progress " + std::to_string(n));
    } else if (step == "--copy") {
      const std::string from = next();
      const std::string to = next();
      std::ifstream in(from, std::ios::binary);
      std::ofstream out(to, std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
      if (!in || !out) {
        print_line(2, "could not copy " + from + " to " + to);
        return 4;
      }
    } else if (step == "--credentials") {
      const std::string path = next();
      if (::access(path.c_str(), F_OK) == 0) {
        print_line(1, "using saved sign-in");
      } else {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, "{\"token\":\"t0k3n\"}", 17) != 17) return 5;
        ::close(fd);
        ::chmod(path.c_str(), 0644);
        print_line(1, "saved sign-in");
      }
    } else if (step == "--cwd") {
      char folder[4096];
      print_line(1, std::string("cwd ") + (::getcwd(folder, sizeof folder) != nullptr ? folder : "?"));
    } else if (step == "--pid") {
      print_line(1, "pid " + std::to_string(::getpid()));
    } else if (step == "--hang") {
      for (;;) ::pause();
    } else if (step == "--exit") {
      return std::atoi(next().c_str());
    } else {
      print_line(2, "unknown step " + step);
      return 2;
    }
  }
  return 0;
}
