// Swaps things with the names another process uses, again and again and as fast as it can,
// until it is killed, as a program racing that process without privileges would: with
// renameat2(RENAME_EXCHANGE), which puts each of two things at the other's name at once.
// Arguments: "pairs" and pairs of paths to swap, or "entries", a folder and a path: the thing
// at the path is swapped with every entry of the folder (listed anew each round) but
// "files" and "import.json". Each swap that took place is counted; the count is printed on
// SIGTERM, which ends the loop.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

void stop(int) { g_stop = 1; }

bool swapped(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  struct sigaction action {};
  action.sa_handler = stop;
  ::sigaction(SIGTERM, &action, nullptr);
  const std::string_view mode = argv[1];
  unsigned long swaps = 0;
  if (mode == "pairs") {
    if ((argc - 2) % 2 != 0) return 2;
    while (g_stop == 0) {
      for (int i = 2; i + 1 < argc; i += 2) swaps += swapped(argv[i], argv[i + 1]) ? 1 : 0;
    }
  } else if (mode == "entries" && argc == 4) {
    const std::string folder = argv[2];
    const std::string thing = argv[3];
    std::vector<std::string> names;
    while (g_stop == 0) {
      names.clear();
      if (DIR* listing = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
          const std::string_view name = entry->d_name;
          if (name == "." || name == ".." || name == "files" || name == "import.json") continue;
          names.emplace_back(name);
        }
        ::closedir(listing);
      }
      for (const std::string& name : names) swaps += swapped(thing, folder + "/" + name) ? 1 : 0;
    }
  } else {
    return 2;
  }
  std::printf("%lu\n", swaps);
  return 0;
}
