// Runs a program as a user of its own, so that a limit the system counts per user (tasks:
// processes and threads) counts the program's tasks alone: `separate_user UID PROGRAM
// ARGS...`. Run as root it takes the user and group id UID, without supplementary
// groups (root's own tasks are never counted); run as anyone else it keeps its own ids
// inside a user namespace of its own, whose tasks are counted apart. Exits 3 when it
// cannot, 127 when the program does not start.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

bool put(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

bool become(uid_t id) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(id, id, id) == 0 && ::setresuid(id, id, id) == 0;
}

bool enter_own_namespace() {
  const std::string user = std::to_string(::geteuid());
  const std::string group = std::to_string(::getegid());
  return ::unshare(CLONE_NEWUSER) == 0 && put("/proc/self/setgroups", "deny") &&
         put("/proc/self/uid_map", user + " " + user + " 1") && put("/proc/self/gid_map", group + " " + group + " 1");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool separated =
      ::geteuid() == 0 ? become(static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10))) : enter_own_namespace();
  if (!separated) return 3;
  ::execv(argv[2], argv + 2);
  return 127;
}
