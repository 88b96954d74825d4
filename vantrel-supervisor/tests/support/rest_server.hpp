// A real restic REST server for tests: `restic-rest-server` on 127.0.0.1 at a port the
// kernel picks, over TLS with the shared test CA's server certificate, keeping its
// repositories in a temporary folder that goes with it. restic children of the test
// process trust the test CA through SSL_CERT_FILE, which the first server sets.
//
// Without users the server asks for no credentials; with users it checks them against
// an .htpasswd file of {SHA} entries and answers 401 to anyone else.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/collected_child.hpp"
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
  [[nodiscard]] pid_t pid() const { return server_->pid(); }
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
  [[nodiscard]] std::string log() const { return server_->log(); }

 private:
  void write_users(const std::vector<RestUser>& users);

  TempDir data_;
  TempDir secrets_;  // the server's certificate and key
  // Its lines are those of its error stream. Declared after the folders it uses, so
  // that it ends before they go.
  std::unique_ptr<CollectedChild> server_;
  std::uint16_t port_ = 0;
};

// Points SSL_CERT_FILE of this process, and so of every child it starts, at the shared
// test CA's root. Done once per process; safe to call again.
void trust_test_ca_in_children();

}  // namespace vantrel::test
