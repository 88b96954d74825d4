// A small game server for trying vantrel-game out: it listens on a TCP port on
// 127.0.0.1, greets whoever connects, says when its world is ready, and takes console
// commands on standard input ("help", "list", "say <text>", "stop"). Plain C++ and POSIX.
//
//   demo-server --port <n> [--world <name>]
//
// On a clean stop it saves its world as world/<name>.txt in its current folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile std::sig_atomic_t stop_signal = 0;

void on_signal(int) { stop_signal = 1; }

// One write per line, so lines arrive whole.
void say(const std::string& line) {
  std::string text = line + "\n";
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The world is one small file under "world" in the current folder (the server folder).
void save_world(const std::string& world) {
  ::mkdir("world", 0777);
  std::string path = "world/" + world + ".txt";
  if (std::FILE* file = std::fopen(path.c_str(), "w")) {
    std::fprintf(file, "The demo world %s, saved on a clean stop.\n", world.c_str());
    std::fclose(file);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string world = "Demo";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") port = std::atoi(argv[i + 1]);
    if (flag == "--world") world = argv[i + 1];
  }
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: demo-server --port <n> [--world <name>]\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = on_signal;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  say("Demo server 1.0 starting");
  say("Loading world \"" + world + "\"...");
  int listener = listen_on(port);
  if (listener < 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s\n", port, std::strerror(errno));
    return 1;
  }
  say("Listening on 127.0.0.1:" + std::to_string(port));
  say("Done! The world is ready. Type \"help\" for commands.");
  say("Visit it from another terminal: nc 127.0.0.1 " + std::to_string(port));

  std::string pending;
  bool input_open = true;
  while (stop_signal == 0) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, static_cast<short>(input_open ? POLLIN : 0), 0}};
    if (::poll(fds, 2, 1000) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        const char greeting[] = "Welcome to the Vantrel demo server!\n";
        (void)!::write(client, greeting, sizeof greeting - 1);
        ::close(client);
        say("Visitor joined the game");
        say("Visitor left the game");
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[1024];
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        input_open = false;
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string command = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!command.empty() && command.back() == '\r') command.pop_back();
        if (command == "stop") {
          say("Saving the world and stopping");
          save_world(world);
          return 0;
        } else if (command == "help") {
          say("Commands: help, list, say <text>, stop");
        } else if (command == "list") {
          say("There are 0 players online");
        } else if (command.rfind("say ", 0) == 0) {
          say("[Server] " + command.substr(4));
        } else if (!command.empty()) {
          say("Unknown command: " + command);
        }
      }
    }
  }
  say("Stopping on a signal");
  save_world(world);
  return 0;
}
