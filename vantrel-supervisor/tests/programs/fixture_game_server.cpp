// A stand-in game server for the tests: a real child process that prints what it is told
// to, takes console commands on standard input, listens on ports, starts grandchildren
// and reacts to signals as a game server might. Plain C++ and POSIX only.
//
// Flags (all optional, any order; repeatable ones say so):
//   --line TEXT            print TEXT on standard output at start (repeatable, in order)
//   --stderr-line TEXT     print TEXT on standard error at start (repeatable)
//   --flood N              print N lines "flood line <i>" (i from 1) at start
//   --flood-width N        make each flood line exactly N bytes with its newline (padded
//                          with '.'), written in large blocks rather than a line at a time
//   --flood-after-file PATH  wait until PATH exists before printing the flood
//   --flood-rate N         print the flood at about N lines a second on a thread of its own
//                          once the ready line is out, while console commands are taken;
//                          without --flood it goes on until the process ends. The lines
//                          go out in writes of at most 4 KiB, which a pipe takes whole, so
//                          they never split a line the console prints meanwhile
//   --flood-style minecraft  make the flood lines those of a busy Minecraft server (chat,
//                          warnings, log-ins; timestamps and thread names) instead of
//                          "flood line <i>"
//   --flood-style clock    make the flood lines "flood line <i> at <ms>", <ms> the
//                          CLOCK_MONOTONIC milliseconds at which the line was printed
//   --long-line N          print one line of N 'x' characters at start
//   --ready-line TEXT      print TEXT last, once everything above is set up
//   --tcp PORT             listen on TCP 127.0.0.1:PORT (0: any free port); prints
//                          "tcp-port <port>" (repeatable)
//   --udp PORT             bind UDP 127.0.0.1:PORT (0: any free port); prints
//                          "udp-port <port>" (repeatable)
//   --listen-address ADDR  the IPv4 or IPv6 address for the --tcp and --udp flags that
//                          follow (127.0.0.1 before the first)
//   --partial-line TEXT    print TEXT without a newline, after everything else at start
//   --chatty-grandchild    fork one grandchild that prints "chatter <i>" every millisecond
//                          for as long as it lives (it keeps the output pipes open)
//   --grandchildren N      fork N grandchildren that sleep; prints "grandchild <pid>" each
//   --escaped-grandchild   fork one grandchild that calls setsid() (its own session and
//                          group); prints "escaped <pid>"
//   --daemon               start a daemon as game servers do: fork, setsid, fork again; the
//                          daemon listens on TCP 127.0.0.1 at any free port, puts its
//                          standard streams on the null device and sleeps; prints
//                          "daemon <pid> <port>" once it listens
//   --daemon-heap MIB      the daemon first fills MIB mebibytes of memory in small pages,
//                          so that the kernel takes a while to free them when it ends
//   --heap MIB             fill MIB mebibytes of memory in small pages at start, before it
//                          listens, so that the kernel takes a while to free them when the
//                          game itself ends (its listeners stay open until it has)
//   --daemon-keeps-ports   the daemon is started after the listeners of --tcp and --udp,
//                          and keeps them open, as a helper that inherits them does
//   --daemon-leader-exits  the daemon's main thread exits (pthread_exit) while another
//                          thread keeps the process, and its sockets, alive; the line
//                          comes once the main thread has gone
//   --unmarked-grandchild  fork one grandchild that runs this program again with an empty
//                          environment (so without any inherited variable); prints
//                          "unmarked <pid>"
//   --join-parent-group    move into the process group of its parent before anything else
//   --ignore SIGNAME       ignore SIGTERM or SIGINT (TERM/INT also accepted; repeatable)
//   --interrupt-line TEXT  on SIGINT print TEXT and exit with the exit code, as a server
//                          that saves and stops on an interrupt does
//   --print-env NAME       print "env NAME=<value>" or "env NAME unset" (repeatable)
//   --print-fds            print "fds <n> <n> ..." : its open descriptors, ascending
//   --print-signals        print "sigblk <hex>" and "sigign <hex>" from /proc/self/status
//   --exit-code N          the exit code for "stop", end of input and --exit-after-ms (0)
//   --exit-after-ms N      exit by itself N milliseconds after start
//   --exit-on-eof          exit when standard input ends (default: keep running)
//   --exit-after-output    exit with the exit code once the start-up output is written
//   --ignore-stop          answer "stop" with "ignoring stop" and keep running
//   --rcon PASSWORD        take console commands over Source RCON on 127.0.0.1; prints
//                          "rcon-port <port>"
//   --rcon-port N          the port for --rcon (0, the default: any free port)
//   --rcon-flood           answer every RCON command with a reply that never ends
//   --webrcon PASSWORD     take console commands over WebSocket RCON on 127.0.0.1 (path
//                          "/PASSWORD"); prints "webrcon-port <port>"
//   --webrcon-port N       the port for --webrcon (0, the default: any free port)
//   --remote-tag TEXT      print TEXT before each line that a command from a remote
//                          console prints (the reply itself stays as it is)
//   --command-file PATH    append "<monotonic ns> <command>" to PATH for each console
//                          command as it is taken, before it runs (the time is
//                          CLOCK_MONOTONIC's, which every process of the system shares)
// Console commands, one per line on standard input, or one per RCON request (where the
// reply is the line printed):
//   stop        print "stopping" and exit with the exit code (over RCON: shortly after
//               the reply has gone out)
//   list        print "There are 0 of a max of 20 players online:"
//   echo TEXT   print TEXT
//   fill N HH   reply with N bytes, each the byte HH (two hexadecimal digits); prints
//               "filled N" instead of the reply
//   tcp-grandchild  fork one grandchild that listens on TCP 127.0.0.1 at any free port and
//               sleeps; it prints "grandchild-tcp-port <port>"
//   anything else: print "Unknown command: <line>"
// Grandchildren sleep until killed. The program prints each line with one write(2), so
// lines arrive whole even while grandchildren share the same output.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/rcon_peer.hpp"
#include "support/ws_rcon_peer.hpp"

extern char** environ;

namespace {

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void say(const std::string& line) { write_all(STDOUT_FILENO, line + "\n"); }

[[noreturn]] void usage(const std::string& problem) {
  write_all(STDERR_FILENO, "fixture_game_server: " + problem + "\n");
  std::_Exit(2);
}

[[noreturn]] void sleep_forever() {
  while (true) ::pause();
}

int signal_number(std::string name) {
  if (name.rfind("SIG", 0) == 0) name = name.substr(3);
  if (name == "TERM") return SIGTERM;
  if (name == "INT") return SIGINT;
  usage("cannot ignore " + name);
}

struct Listener {
  int type = SOCK_STREAM;
  int port = 0;
  std::string address;
};

int listen_on(const Listener& listener) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, listener.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(listener.port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, listener.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(listener.port));
    length = sizeof *v6;
  } else {
    usage("not an address: " + listener.address);
  }
  int fd = ::socket(address.ss_family, listener.type | SOCK_CLOEXEC, 0);
  if (fd < 0) usage(std::string("socket: ") + std::strerror(errno));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (address.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    usage("bind " + std::to_string(listener.port) + ": " + std::strerror(errno));
  }
  if (listener.type == SOCK_STREAM && ::listen(fd, 16) != 0) usage(std::string("listen: ") + std::strerror(errno));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.ss_family == AF_INET6 ? v6->sin6_port : v4->sin_port);
}

std::string status_field(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string value = line.substr(name.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      return value;
    }
  }
  return "?";
}

std::string open_descriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (int fd : fds) text += " " + std::to_string(fd);
  return text;
}

std::atomic<int> exit_code{0};

// Written by the SIGINT handler of --interrupt-line, with its newline; never changed
// once the handler is in place.
std::string interrupt_line;

void say_interrupt_line_and_exit(int) {
  const char* p = interrupt_line.data();
  std::size_t left = interrupt_line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  std::_Exit(exit_code.load());
}
std::atomic<bool> ignore_stop{false};
std::string remote_tag;    // set before any console runs
std::string command_file;  // likewise

// Notes the command in the --command-file with the time it was taken.
void record_command(const std::string& command) {
  if (command_file.empty()) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ns = static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
  const int fd = ::open(command_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) usage("--command-file: " + std::string(std::strerror(errno)));
  write_all(fd, std::to_string(ns) + " " + command + "\n");
  ::close(fd);
}

// Runs one console command and gives the line it printed (after `tag`); `stopping` tells
// the caller to end the process.
std::string run_command(std::string command, bool& stopping, const std::string& tag = {}) {
  if (!command.empty() && command.back() == '\r') command.pop_back();
  record_command(command);
  std::string reply;
  if (command == "stop") {
    reply = ignore_stop ? "ignoring stop" : "stopping";
    stopping = !ignore_stop;
  } else if (command == "list") {
    reply = "There are 0 of a max of 20 players online:";
  } else if (command.rfind("echo ", 0) == 0) {
    reply = command.substr(5);
  } else if (command == "echo") {
    reply = "";
  } else if (command == "tcp-grandchild") {
    if (::fork() == 0) {
      say("grandchild-tcp-port " + std::to_string(listen_on(Listener{SOCK_STREAM, 0, "127.0.0.1"})));
      sleep_forever();
    }
    return reply;
  } else if (command.rfind("fill ", 0) == 0) {
    char* end = nullptr;
    const unsigned long long count = std::strtoull(command.c_str() + 5, &end, 10);
    const auto byte = static_cast<char>(std::strtoul(end, nullptr, 16));
    say(tag + "filled " + std::to_string(count));
    return std::string(count, byte);
  } else {
    reply = "Unknown command: " + command;
  }
  say(tag + reply);
  return reply;
}

// A command from a remote console; a stop ends the process once the reply has had time
// to go out.
std::string run_remote_command(std::string_view command) {
  bool stopping = false;
  std::string reply = run_command(std::string(command), stopping, remote_tag);
  if (stopping) {
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::_Exit(exit_code);
    }).detach();  // ends the whole process when it fires
  }
  return reply;
}

// The text of the i-th line of a busy Minecraft server's console, before it is sized.
std::string minecraft_flood_text(long i) {
  const std::string n = std::to_string(i);
  switch (i % 4) {
    case 0: return "[12:34:56] [Server thread/INFO]: <Player" + n + "> has anyone seen the village near spawn? ";
    case 1:
      return "[12:34:57] [Server thread/WARN]: Can't keep up! Is the server overloaded? Running " + n +
             "ms or 41 ticks behind ";
    case 2: return "[12:34:58] [Worker-Main-4/INFO]: Preparing spawn area: " + n + "% of the chunks around 0, 64, 0 ";
    default:
      return "[12:34:59] [Server thread/INFO]: Player" + n +
             "[/127.0.0.1:54321] logged in with entity id 42 at (0.5, 64.0, 0.5) ";
  }
}

enum class FloodStyle { plain, minecraft, clock };

// The i-th flood line with its newline: `width` bytes in all when it is set.
std::string flood_line(long i, long width, FloodStyle style) {
  constexpr std::string_view filler = "and the rest of what was said in the chat ";
  std::string line = style == FloodStyle::minecraft ? minecraft_flood_text(i) : "flood line " + std::to_string(i);
  if (style == FloodStyle::clock) {
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
    line += " at " + std::to_string(now.count());
  }
  if (width > 0) {
    const auto size = static_cast<std::size_t>(width - 1);
    if (style == FloodStyle::minecraft) {
      while (line.size() < size) line.append(filler.substr(0, size - line.size()));
    }
    line.resize(size, '.');
  }
  line += '\n';
  return line;
}

void flood_in_blocks(long count, long width, FloodStyle style) {
  if (width < 2) usage("--flood-width needs at least 2");
  constexpr std::size_t block_bytes = 64 * 1024;
  std::string block;
  block.reserve(block_bytes + static_cast<std::size_t>(width));
  for (long i = 1; i <= count; ++i) {
    block += flood_line(i, width, style);
    if (block.size() >= block_bytes) {
      write_all(STDOUT_FILENO, block);
      block.clear();
    }
  }
  write_all(STDOUT_FILENO, block);
}

// The flood of --flood-rate: `rate` lines a second in ticks of at least 10 ms, `count` of
// them (0: without end). A tick the pipe held up is not made up for: the game prints
// more slowly, as it would on a terminal that scrolls slowly.
void flood_at_rate(long count, long rate, long width, FloodStyle style) {
  if (width == 1) usage("--flood-width needs at least 2");
  // A pipe takes a write of this size whole, however other threads write to it.
  constexpr std::size_t kWholeWrite = 4096;
  const auto tick = std::max(std::chrono::nanoseconds(std::chrono::milliseconds(10)),
                             std::chrono::nanoseconds(std::chrono::seconds(1)) / rate);
  const long per_tick = std::max(1L, static_cast<long>(rate * tick.count() / 1'000'000'000LL));
  auto next = std::chrono::steady_clock::now();
  std::string block;
  for (long i = 1; count == 0 || i <= count;) {
    for (long end = i + per_tick; i < end && (count == 0 || i <= count); ++i) {
      std::string line = flood_line(i, width, style);
      if (block.size() + line.size() > kWholeWrite) {
        write_all(STDOUT_FILENO, block);
        block.clear();
      }
      block += line;
    }
    write_all(STDOUT_FILENO, block);
    block.clear();
    next = std::max(next + tick, std::chrono::steady_clock::now());
    std::this_thread::sleep_until(next);
  }
}

// How the daemon of --daemon is made.
struct DaemonShape {
  long heap_mib = 0;
  bool keeps_ports = false;
  bool leader_exits = false;
};

// Memory the process has written to, in pages of the smallest size: the kernel frees them
// one by one once the process ends, while its files, sockets included, are still open.
void fill_memory(long mib) {
  if (mib <= 0) return;
  const auto size = static_cast<std::size_t>(mib) << 20;
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) usage(std::string("mmap: ") + std::strerror(errno));
  ::madvise(memory, size, MADV_NOHUGEPAGE);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (std::size_t at = 0; at < size; at += page) static_cast<volatile char*>(memory)[at] = 1;
}

// True once the process's main thread has exited: its /proc entry shows a zombie.
bool leader_has_exited(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Double fork: the daemon is in a session of its own, its parent gone, and holds none of
// the game's pipes; only its environment still tells whose it is.
void start_daemon(const DaemonShape& shape) {
  int report[2];
  if (::pipe(report) != 0) usage(std::string("pipe: ") + std::strerror(errno));
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(report[0]);
    ::setsid();
    if (::fork() == 0) {
      const int port = listen_on(Listener{SOCK_STREAM, 0, "127.0.0.1"});
      fill_memory(shape.heap_mib);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
      ::close(null);
      const std::string text = std::to_string(::getpid()) + " " + std::to_string(port);
      if (shape.leader_exits) {
        std::thread([text, fd = report[1], leader = ::getpid()] {
          while (!leader_has_exited(leader)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          write_all(fd, text);
          ::close(fd);
          sleep_forever();
        }).detach();  // it is what keeps the process alive
        ::pthread_exit(nullptr);
      }
      write_all(report[1], text);
      ::close(report[1]);
      sleep_forever();
    }
    std::_Exit(0);
  }
  ::close(report[1]);
  ::waitpid(first, nullptr, 0);
  std::string text;
  char buffer[64];
  ssize_t n = 0;
  while ((n = ::read(report[0], buffer, sizeof buffer)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  if (text.empty()) usage("the daemon did not start");
  say("daemon " + text);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> lines, stderr_lines, print_env;
  std::vector<Listener> listeners;
  std::string listen_address = "127.0.0.1";
  std::string ready_line;
  DaemonShape daemon_shape;
  bool has_ready = false, escaped = false, unmarked = false, daemon = false, join_parent = false, print_fds = false,
       print_signals = false, exit_on_eof = false;
  long flood = 0, flood_width = 0, flood_rate = 0, long_line = -1, grandchildren = 0, exit_after_ms = -1, heap_mib = 0;
  bool exit_after_output = false;
  std::optional<std::string> rcon_password, webrcon_password;
  int rcon_port = 0, webrcon_port = 0;
  bool rcon_flood = false;
  FloodStyle flood_style = FloodStyle::plain;
  bool chatty_grandchild = false;
  std::optional<std::string> partial_line, flood_after_file;

  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(flag + " needs a value");
      return argv[++i];
    };
    auto number = [&]() -> long {
      std::string text = value();
      char* end = nullptr;
      long n = std::strtol(text.c_str(), &end, 10);
      if (text.empty() || *end != '\0') usage(flag + " needs a number, not " + text);
      return n;
    };
    if (flag == "--line")
      lines.push_back(value());
    else if (flag == "--stderr-line")
      stderr_lines.push_back(value());
    else if (flag == "--flood")
      flood = number();
    else if (flag == "--flood-width")
      flood_width = number();
    else if (flag == "--flood-rate")
      flood_rate = number();
    else if (flag == "--long-line")
      long_line = number();
    else if (flag == "--flood-after-file")
      flood_after_file = value();
    else if (flag == "--flood-style")
      flood_style = [](const std::string& style) {
        if (style == "minecraft") return FloodStyle::minecraft;
        if (style == "clock") return FloodStyle::clock;
        return FloodStyle::plain;
      }(value());
    else if (flag == "--partial-line")
      partial_line = value();
    else if (flag == "--chatty-grandchild")
      chatty_grandchild = true;
    else if (flag == "--ready-line")
      ready_line = value(), has_ready = true;
    else if (flag == "--tcp")
      listeners.push_back({SOCK_STREAM, static_cast<int>(number()), listen_address});
    else if (flag == "--udp")
      listeners.push_back({SOCK_DGRAM, static_cast<int>(number()), listen_address});
    else if (flag == "--listen-address")
      listen_address = value();
    else if (flag == "--grandchildren")
      grandchildren = number();
    else if (flag == "--escaped-grandchild")
      escaped = true;
    else if (flag == "--unmarked-grandchild")
      unmarked = true;
    else if (flag == "--daemon")
      daemon = true;
    else if (flag == "--daemon-heap")
      daemon_shape.heap_mib = number();
    else if (flag == "--heap")
      heap_mib = number();
    else if (flag == "--daemon-keeps-ports")
      daemon_shape.keeps_ports = true;
    else if (flag == "--daemon-leader-exits")
      daemon_shape.leader_exits = true;
    else if (flag == "--join-parent-group")
      join_parent = true;
    else if (flag == "--ignore")
      ::signal(signal_number(value()), SIG_IGN);
    else if (flag == "--interrupt-line")
      interrupt_line = value() + "\n";
    else if (flag == "--print-env")
      print_env.push_back(value());
    else if (flag == "--print-fds")
      print_fds = true;
    else if (flag == "--print-signals")
      print_signals = true;
    else if (flag == "--exit-code")
      exit_code = static_cast<int>(number());
    else if (flag == "--exit-after-ms")
      exit_after_ms = number();
    else if (flag == "--exit-on-eof")
      exit_on_eof = true;
    else if (flag == "--exit-after-output")
      exit_after_output = true;
    else if (flag == "--ignore-stop")
      ignore_stop = true;
    else if (flag == "--rcon")
      rcon_password = value();
    else if (flag == "--rcon-port")
      rcon_port = static_cast<int>(number());
    else if (flag == "--rcon-flood")
      rcon_flood = true;
    else if (flag == "--webrcon")
      webrcon_password = value();
    else if (flag == "--webrcon-port")
      webrcon_port = static_cast<int>(number());
    else if (flag == "--remote-tag")
      remote_tag = value();
    else if (flag == "--command-file")
      command_file = value();
    else if (flag == "--sleep-forever")
      sleep_forever();  // the unmarked grandchild's mode
    else
      usage("unknown flag " + flag);
  }

  if (!interrupt_line.empty()) {
    struct sigaction action {};
    action.sa_handler = say_interrupt_line_and_exit;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
  }
  // Before anything that opens descriptors, so that the report shows what was inherited.
  if (print_fds) say("fds" + open_descriptors());
  if (print_signals) {
    say("sigblk " + status_field("SigBlk"));
    say("sigign " + status_field("SigIgn"));
  }
  if (join_parent && ::setpgid(0, ::getpgid(::getppid())) != 0) usage(std::string("setpgid: ") + std::strerror(errno));

  fill_memory(heap_mib);

  for (long i = 0; i < grandchildren; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) sleep_forever();
    say("grandchild " + std::to_string(pid));
  }
  if (chatty_grandchild && ::fork() == 0) {
    for (long i = 1;; ++i) {
      say("chatter " + std::to_string(i));
      ::usleep(1000);
    }
  }
  if (escaped) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      sleep_forever();
    }
    say("escaped " + std::to_string(pid));
  }
  if (daemon && !daemon_shape.keeps_ports) start_daemon(daemon_shape);
  if (unmarked) {
    pid_t pid = ::fork();
    if (pid == 0) {
      char* child_argv[] = {argv[0], const_cast<char*>("--sleep-forever"), nullptr};
      char* empty_env[] = {nullptr};
      ::execve("/proc/self/exe", child_argv, empty_env);
      std::_Exit(127);
    }
    say("unmarked " + std::to_string(pid));
  }

  for (const auto& name : print_env) {
    const char* v = std::getenv(name.c_str());
    say(v ? "env " + name + "=" + v : "env " + name + " unset");
  }
  // TCP first, then UDP, each in the order given.
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    for (const auto& listener : listeners) {
      if (listener.type != type) continue;
      say((type == SOCK_STREAM ? "tcp-port " : "udp-port ") + std::to_string(listen_on(listener)));
    }
  }
  if (daemon && daemon_shape.keeps_ports) start_daemon(daemon_shape);
  // They serve until the process ends.
  using vantrel::supervisor::testing::SourceRconPeer;
  using vantrel::supervisor::testing::WebSocketRconPeer;
  std::unique_ptr<SourceRconPeer> rcon_peer;
  std::unique_ptr<WebSocketRconPeer> webrcon_peer;
  if (rcon_password) {
    SourceRconPeer::Options options;
    options.password = *rcon_password;
    options.port = static_cast<std::uint16_t>(rcon_port);
    options.answer = run_remote_command;
    auto peer = SourceRconPeer::start(std::move(options));
    if (!peer) usage("rcon: " + peer.error());
    rcon_peer = std::move(*peer);
    if (rcon_flood) rcon_peer->set_behaviour({.mode = SourceRconPeer::Mode::flood_reply});
    say("rcon-port " + std::to_string(rcon_peer->port()));
  }
  if (webrcon_password) {
    WebSocketRconPeer::Options options;
    options.password = *webrcon_password;
    options.port = static_cast<std::uint16_t>(webrcon_port);
    options.answer = run_remote_command;
    auto peer = WebSocketRconPeer::start(std::move(options));
    if (!peer) usage("webrcon: " + peer.error());
    webrcon_peer = std::move(*peer);
    say("webrcon-port " + std::to_string(webrcon_peer->port()));
  }

  for (const auto& line : lines) say(line);
  for (const auto& line : stderr_lines) write_all(STDERR_FILENO, line + "\n");
  if (flood_after_file) {
    while (::access(flood_after_file->c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (flood_rate > 0) {
    // Printed beside the console below, once the ready line is out.
  } else if (flood_width > 0) {
    flood_in_blocks(flood, flood_width, flood_style);
  } else {
    for (long i = 1; i <= flood; ++i) say("flood line " + std::to_string(i));
  }
  if (long_line >= 0) say(std::string(static_cast<std::size_t>(long_line), 'x'));
  if (has_ready) say(ready_line);
  if (partial_line) write_all(STDOUT_FILENO, *partial_line);
  if (exit_after_output) std::_Exit(exit_code);
  if (flood_rate > 0) {
    std::thread([=] {
      flood_at_rate(flood, flood_rate, flood_width, flood_style);
    }).detach();  // ends with the process, or once its lines are out
  }

  if (exit_after_ms >= 0) {
    std::thread([exit_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exit_after_ms));
      std::_Exit(exit_code);
    }).detach();  // ends the whole process when it fires
  }

  // _Exit: the remote console threads are not joined.
  std::string command;
  while (std::getline(std::cin, command)) {
    bool stopping = false;
    (void)run_command(command, stopping);
    if (stopping) std::_Exit(exit_code);
  }
  if (exit_on_eof) std::_Exit(exit_code);
  sleep_forever();
}
