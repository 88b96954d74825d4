// Writes each of its arguments to standard output followed by a NUL byte, so a test can
// see exactly which arguments a program received.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::fwrite(argv[i], 1, std::strlen(argv[i]) + 1, stdout);
  return 0;
}
