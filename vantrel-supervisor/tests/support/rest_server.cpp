#include "support/rest_server.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <signal.h>
#include <stdlib.h>

#include <mutex>
#include <stdexcept>

#include "support/child_lines.hpp"
#include "support/test_ca.hpp"

namespace vantrel::test {
namespace {

constexpr std::string_view rest_server_listening_prefix = "start server on 127.0.0.1:";

// An .htpasswd line the server accepts: the name, then "{SHA}" and the base64 of the
// password's SHA-1 digest.
std::string htpasswd_line(const RestUser& user) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(user.password.data()), user.password.size(), digest);
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = ::EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return user.name + ":{SHA}" + std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length)) +
         "\n";
}

}  // namespace

void trust_test_ca_in_children() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Lives as long as the process; its folder goes when the process ends normally.
    static TempDir folder;
    const auto path = folder / "test-ca.pem";
    write_file(path, shared_test_ca().root_pem);
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  });
}

RestServer::RestServer(RestServerOptions options) {
  trust_test_ca_in_children();
  const TestCa& ca = shared_test_ca();
  write_file(secrets_ / "server.pem", ca.server.certificate_pem);
  write_file(secrets_ / "server.key", ca.server.key_pem);

  supervisor::ChildCommand command;
  command.program = "restic-rest-server";
  command.args = {"--listen",
                  "127.0.0.1:0",
                  "--path",
                  data_.path().string(),
                  "--tls",
                  "--tls-cert",
                  (secrets_ / "server.pem").string(),
                  "--tls-key",
                  (secrets_ / "server.key").string()};
  if (options.users.empty()) {
    command.args.emplace_back("--no-auth");
  } else {
    write_users(options.users);
    command.args.emplace_back("--htpasswd-file");
    command.args.push_back((secrets_ / "htpasswd").string());
  }
  if (options.max_size) {
    command.args.emplace_back("--max-size");
    command.args.push_back(std::to_string(*options.max_size));
  }
  server_ = std::make_unique<CollectedChild>(std::move(command), "restic-rest-server", CollectedChild::Stream::error);

  auto listening = server_->await_line(rest_server_listening_prefix, 1, long_wait);
  if (!listening) {
    throw std::runtime_error("restic-rest-server did not start listening:\n" + log());
  }
  port_ = static_cast<std::uint16_t>(std::stoul(listening->substr(rest_server_listening_prefix.size())));
}

RestServer::~RestServer() = default;

std::string RestServer::repository(std::string_view name) const {
  return "rest:https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(name) + "/";
}

std::string RestServer::repository(std::string_view name, const RestUser& user) const {
  return "rest:https://" + user.name + ":" + user.password + "@127.0.0.1:" + std::to_string(port_) + "/" +
         std::string(name) + "/";
}

void RestServer::write_users(const std::vector<RestUser>& users) {
  std::string text;
  for (const auto& user : users) text += htpasswd_line(user);
  write_file(secrets_ / "htpasswd", text);
}

void RestServer::set_users(const std::vector<RestUser>& users) {
  const std::size_t reloads = server_->count_starting("Reloaded htpasswd file");
  write_users(users);
  server_->signal(SIGHUP);
  if (!server_->await_line("Reloaded htpasswd file", reloads + 1, long_wait)) {
    throw std::runtime_error("restic-rest-server did not reload its users:\n" + log());
  }
}

}  // namespace vantrel::test
