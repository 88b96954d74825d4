#include "support/pebble.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "supervisor/http/client.hpp"
#include "support/child_lines.hpp"
#include "support/free_port.hpp"
#include "support/test_ca.hpp"

namespace vantrel::test {
namespace {

// True when the process `pid` holds the socket that listens on 127.0.0.1:`port`.
// A listener that merely answers there is not enough: pebble announces its
// directory before it binds, and when the port was taken in the meantime (by
// another test picking ports the same way) it exits while the other program
// answers in its place.
bool pebble_holds_listener(pid_t pid, std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::string line;
  std::getline(table, line);  // the heading
  std::string inode;
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    if (address == local && state == "0A") inode = node;
  }
  if (inode.empty()) return false;
  const std::string wanted = "socket:[" + inode + "]";
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable).string() == wanted) return true;
  }
  return false;
}

std::string pebble_get(const std::string &url) {
  auto client = supervisor::http::Client::build({});
  if (!client) throw std::runtime_error(client.error());
  auto response = (*client)->send({supervisor::http::Method::get, url, {}, std::nullopt},
                                  supervisor::http::Wait::at_most(long_wait));
  if (!response) throw std::runtime_error("GET " + url + ": " + response.error().text);
  auto body = response->read_all(supervisor::http::Wait::at_most(long_wait));
  if (!body) throw std::runtime_error("GET " + url + ": " + body.error().text);
  return *body;
}

void pebble_post(const std::string &url, const std::string &body) {
  auto client = supervisor::http::Client::build({});
  if (!client) throw std::runtime_error(client.error());
  auto response =
      (*client)->send({supervisor::http::Method::post, url, {}, body}, supervisor::http::Wait::at_most(long_wait));
  if (!response || response->status() != 200) throw std::runtime_error("POST " + url + " failed");
}

}  // namespace

Pebble::Pebble(PebbleOptions options) : options_(std::move(options)) {
  const TestCa &ca = shared_test_ca();
  write_file(files_ / "server.pem", ca.server.certificate_pem);
  write_file(files_ / "server.key", ca.server.key_pem);
  dns_port_ = free_loopback_port();
  challenge_management_port_ = free_loopback_port();

  supervisor::ChildCommand challenges;
  challenges.program = "pebble-challtestsrv";
  challenges.args = {"-dns01",       "127.0.0.1:" + std::to_string(dns_port_),
                     "-http01",      "",
                     "-https01",     "",
                     "-tlsalpn01",   "",
                     "-management",  "127.0.0.1:" + std::to_string(challenge_management_port_),
                     "-defaultIPv4", "127.0.0.1",
                     "-defaultIPv6", ""};
  challenges_ = std::make_unique<CollectedChild>(std::move(challenges), "pebble-challtestsrv");
  if (!challenges_->wait_for("Starting management server", long_wait)) {
    throw std::runtime_error("pebble-challtestsrv did not start:\n" + challenges_->log());
  }
  // Its ports are picked without being held, so another program may take one
  // first; pebble then ends, and starts again on other ports.
  for (int attempt = 1;; ++attempt) {
    listen_port_ = free_loopback_port();
    management_port_ = free_loopback_port();
    if (start_pebble()) break;
    if (attempt == 3) throw std::runtime_error("pebble did not start:\n" + pebble_->log());
  }
}

bool Pebble::start_pebble() {
  const std::string config =
      R"({"pebble":{"listenAddress":"127.0.0.1:)" + std::to_string(listen_port_) +
      R"(","managementListenAddress":"127.0.0.1:)" + std::to_string(management_port_) + R"(","certificate":")" +
      (files_ / "server.pem").string() + R"(","privateKey":")" + (files_ / "server.key").string() + R"(","httpPort":)" +
      std::to_string(options_.http_port) + R"(,"tlsPort":)" + std::to_string(free_loopback_port()) +
      R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})";
  write_file(files_ / "pebble.json", config);
  supervisor::ChildCommand command;
  command.program = "pebble";
  command.args = {"-config", (files_ / "pebble.json").string(), "-dnsserver", "127.0.0.1:" + std::to_string(dns_port_)};
  command.env_changes = {{"PEBBLE_VA_NOSLEEP", "1"}, {"PEBBLE_WFE_NONCEREJECT", "0"}, {"PEBBLE_AUTHZREUSE", "0"}};
  for (const auto &[name, value] : options_.environment) {
    command.env_changes[name] = value.empty() ? std::nullopt : std::optional<std::string>(value);
  }
  pebble_ = std::make_unique<CollectedChild>(std::move(command), "pebble");
  // Pebble names its directory just before it binds its ports.
  if (!pebble_->wait_for("ACME directory available", long_wait)) return false;
  const pid_t pid = pebble_->pid();
  eventually([&] {
    return pebble_->ended() ||
           (pebble_holds_listener(pid, listen_port_) && pebble_holds_listener(pid, management_port_));
  });
  return !pebble_->ended() && pebble_holds_listener(pid, listen_port_) && pebble_holds_listener(pid, management_port_);
}

std::string Pebble::directory() const { return "https://127.0.0.1:" + std::to_string(listen_port_) + "/dir"; }

std::string Pebble::issuing_root() const {
  return pebble_get("https://127.0.0.1:" + std::to_string(management_port_) + "/roots/0");
}

void Pebble::point(const std::string &host, const std::string &address) const {
  pebble_post("http://127.0.0.1:" + std::to_string(challenge_management_port_) + "/add-a",
              R"({"host":")" + host + R"(","addresses":[")" + address + R"("]})");
}

void Pebble::restart() {
  pebble_.reset();
  if (!start_pebble()) throw std::runtime_error("pebble did not start again:\n" + pebble_->log());
}

}  // namespace vantrel::test
