// A real restic REST server for tests: `restic-rest-server` on 127.0.0.1 at a port the
// kernel picks, over TLS with the shared test CA's server certificate, keeping its
// repositories in a temporary folder that goes with it. restic children of the test
// process trust the test CA through SSL_CERT_FILE, which the first server sets.
//
// Without users the server asks for no credentials; with users it checks them against
// an .htpasswd file of {SHA} entries and answers 401 to anyone else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "supervisor/child_command.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::test {

struct RestUser {
  std::string name;
  std::string password;
};

struct RestServerOptions {
  std::vector<RestUser> users;            // empty: no authentication at all
  std::optional<std::uint64_t> max_size;  // the repositories' size limit in bytes
};

class RestServer {
 public:
  // Starts the server and waits until it listens; throws when it does not.
  explicit RestServer(RestServerOptions options = {});
  RestServer(const RestServer&) = delete;
  RestServer& operator=(const RestServer&) = delete;
  ~RestServer();

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return process_->pid(); }
  // The folder the repositories live in, one subfolder each.
  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_.path(); }

  // "rest:https://127.0.0.1:PORT/NAME/", with "USER:PASSWORD@" before the address when
  // credentials are given.
  [[nodiscard]] std::string repository(std::string_view name) const;
  [[nodiscard]] std::string repository(std::string_view name, const RestUser& user) const;

  // Replaces the users (which must have been set at the start) and waits until the
  // server has reloaded them.
  void set_users(const std::vector<RestUser>& users);

  // Everything the server wrote on its error stream so far, for failure messages.
  [[nodiscard]] std::string log() const;

 private:
  void stop();
  void write_users(const std::vector<RestUser>& users);
  // Waits until the server has written `count` lines that begin with `prefix`; gives
  // the last of them, or nothing when the server ended or `timeout` passed.
  std::optional<std::string> await_line(std::string_view prefix, std::size_t count, std::chrono::milliseconds timeout);

  TempDir data_;
  TempDir secrets_;  // the server's certificate and key
  std::shared_ptr<supervisor::ChildHandle> process_;
  std::uint16_t port_ = 0;

  mutable std::mutex lock_;  // guards lines_ and ended_
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

// Points SSL_CERT_FILE of this process, and so of every child it starts, at the shared
// test CA's root. Done once per process; safe to call again.
void trust_test_ca_in_children();

}  // namespace vantrel::test
