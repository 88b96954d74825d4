// A stand-in for a Palworld dedicated server in the tests: it serves the REST
// administration API on 127.0.0.1 at --port (Basic authentication, user "admin", the
// password from the environment variable PAL_ADMIN_PASSWORD), prints the server's own
// "[LOG] REST accessed endpoint <path>" line for every request, and after a shutdown
// request exits by itself once its "waittime" has passed.
//
// Endpoints: GET /v1/api/info, GET /v1/api/players (Alice, Bob, a nameless player, Cy),
// POST /v1/api/save ("saved the world"), POST /v1/api/shutdown ("shutdown asked <body>",
// then "exiting after the wait"). A terminate signal prints "got SIGTERM" and ends it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

void stand_in_write(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void say(const std::string& line) { stand_in_write(STDOUT_FILENO, line + "\n"); }

void on_terminate(int) {
  constexpr char kLine[] = "got SIGTERM\n";
  (void)::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  ::_exit(143);
}

std::string base64(std::string_view bytes) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned a = static_cast<unsigned char>(bytes[i]);
    const unsigned b = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const unsigned c = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    const unsigned triple = (a << 16) | (b << 8) | c;
    out.push_back(kAlphabet[(triple >> 18) & 63]);
    out.push_back(kAlphabet[(triple >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(triple >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[triple & 63] : '=');
  }
  return out;
}

std::optional<std::string> header(std::string_view head, std::string_view name) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - (at + 2));
    if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0 &&
        line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
  }
  return std::nullopt;
}

void answer(int fd, int status, std::string_view body) {
  const char* reason = status == 200 ? "OK" : status == 401 ? "Unauthorized" : "Not Found";
  stand_in_write(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                         std::string(body));
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  }
  const char* password = std::getenv("PAL_ADMIN_PASSWORD");
  const std::string expected = "Basic " + base64(std::string("admin:") + (password != nullptr ? password : ""));
  ::signal(SIGTERM, on_terminate);
  ::signal(SIGPIPE, SIG_IGN);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    say("cannot listen on " + std::to_string(port));
    return 2;
  }
  say("Palworld stand-in listening on " + std::to_string(port));

  std::optional<std::chrono::steady_clock::time_point> exit_at;
  for (;;) {
    if (exit_at && std::chrono::steady_clock::now() >= *exit_at) {
      say("exiting after the wait");
      return 0;
    }
    pollfd watched{.fd = listener, .events = POLLIN, .revents = 0};
    if (::poll(&watched, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    char buffer[4096];
    std::size_t blank = std::string::npos;
    std::size_t wanted = 0;
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
      blank = request.find("\r\n\r\n");
      if (blank == std::string::npos) continue;
      wanted = blank + 4 +
               std::strtoul(header(request.substr(0, blank), "Content-Length").value_or("0").c_str(), nullptr, 10);
      if (request.size() >= wanted) break;
    }
    if (blank == std::string::npos) {
      ::close(fd);
      continue;
    }
    const std::string head = request.substr(0, blank);
    const std::string body = request.substr(blank + 4);
    const std::string method = head.substr(0, head.find(' '));
    const std::size_t path_start = head.find(' ') + 1;
    const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
    say("[2025-01-01 10:00:00] [LOG] REST accessed endpoint " + path);
    if (header(head, "Authorization") != expected) {
      answer(fd, 401, "");
    } else if (method == "GET" && path == "/v1/api/info") {
      answer(fd, 200, R"({"version":"v0.4.11","servername":"Stand-in","description":""})");
    } else if (method == "GET" && path == "/v1/api/players") {
      answer(fd, 200,
             R"({"players":[{"name":" Alice ","userId":"steam_123456"},{"name":"Bob","userId":"gdk_AB12"},)"
             R"({"name":"","userId":"steam_1"},{"name":"Cy"}]})");
    } else if (method == "POST" && path == "/v1/api/save") {
      say("saved the world");
      answer(fd, 200, "");
    } else if (method == "POST" && path == "/v1/api/shutdown") {
      say("shutdown asked " + body);
      long wait = 1;
      if (const std::size_t at = body.find("\"waittime\":"); at != std::string::npos) {
        wait = std::strtol(body.c_str() + at + 11, nullptr, 10);
      }
      exit_at = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
      answer(fd, 200, "");
    } else {
      answer(fd, 404, "");
    }
    ::close(fd);
  }
}
