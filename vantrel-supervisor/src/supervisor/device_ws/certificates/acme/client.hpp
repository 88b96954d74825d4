// A small ACME client (RFC 8555) for one certificate order: the directory,
// nonces (a request whose nonce is refused is sent again with a fresh one),
// requests signed with ES256 under the account's JWK or its key id, the
// account, the order, its authorizations and challenges, finalisation with a
// new key, and the chain.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/value.hpp"
#include "supervisor/device_ws/certificates/acme/crypto.hpp"
#include "supervisor/device_ws/certificates/acme/poll.hpp"
#include "supervisor/device_ws/certificates/acme/transport.hpp"

namespace vantrel::supervisor::device_ws {

struct AcmeError {
  std::string description;
  // The problem document's type without "urn:ietf:params:acme:error:"
  // ("badNonce", "accountDoesNotExist", …); empty when the failure was no
  // refusal by the authority.
  std::string problem;
};

struct AcmeDirectory {
  std::string new_nonce;
  std::string new_account;
  std::string new_order;
};

struct AcmeChallenge {
  std::string type;
  std::string url;
  std::string token;
};

struct AcmeAuthorization {
  std::string status;
  std::vector<AcmeChallenge> challenges;
};

struct AcmeOrder {
  std::string url;
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;           // once valid
  std::optional<std::string> error;  // the order's error object, described
};

// The directory's three URLs from its JSON object.
[[nodiscard]] std::expected<AcmeDirectory, AcmeError> read_acme_directory(const core::json::Value &object);

class AcmeClient {
 public:
  // Fetches the directory at `directory_url` for a stored account; the account
  // resource itself is not contacted.
  [[nodiscard]] static boost::asio::awaitable<std::expected<AcmeClient, AcmeError>> restore(
      std::shared_ptr<AcmeTransport> transport, std::string account_url, AcmeKey key, std::string directory_url);
  // The same with the directory's URLs already known.
  [[nodiscard]] static AcmeClient restore(std::shared_ptr<AcmeTransport> transport, std::string account_url,
                                          AcmeKey key, AcmeDirectory directory);
  // A new account with a new key: no contact, terms agreed.
  [[nodiscard]] static boost::asio::awaitable<std::expected<AcmeClient, AcmeError>> create_account(
      std::shared_ptr<AcmeTransport> transport, std::string directory_url);

  [[nodiscard]] const std::string &account_url() const { return account_url_; }
  [[nodiscard]] const AcmeKey &key() const { return key_; }
  // The directory the account was created at or restored from; empty when only
  // its URLs were known.
  [[nodiscard]] const std::string &directory_url() const { return directory_url_; }

  [[nodiscard]] boost::asio::awaitable<std::expected<AcmeOrder, AcmeError>> new_order(const std::string &dns_name);
  [[nodiscard]] boost::asio::awaitable<std::expected<AcmeAuthorization, AcmeError>> authorization(
      const std::string &url);
  // The token, ".", and the account key's thumbprint.
  [[nodiscard]] std::string key_authorization(const std::string &token) const;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, AcmeError>> challenge_ready(const std::string &url);
  // Polls until the order is ready or invalid; an order that carries an error
  // without being invalid fails.
  [[nodiscard]] boost::asio::awaitable<std::expected<AcmeOrder, AcmeError>> poll_until_ready(
      const AcmeOrder &order, const AcmePollClock &clock);
  // Finalises with a new P-256 key and a request for the order's one name;
  // answers the key as PKCS#8 PEM.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, AcmeError>> finalize(const AcmeOrder &order,
                                                                                       const std::string &dns_name);
  // Polls until the order is valid, then downloads its chain as PEM.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::string, AcmeError>> certificate_chain(
      const AcmeOrder &order, const AcmePollClock &clock);

  struct Reply {
    int status = 0;
    std::optional<std::string> location;
    std::optional<std::string> retry_after;
    std::string body;
  };

 private:
  AcmeClient(std::shared_ptr<AcmeTransport> transport, AcmeKey key) : transport_(std::move(transport)), key_(key) {}

  // A signed POST (`payload` absent: POST-as-GET), signed with the JWK while
  // there is no account URL yet. 2xx answers only; a refused nonce is retried.
  boost::asio::awaitable<std::expected<Reply, AcmeError>> post(const std::string &url,
                                                               std::optional<core::json::Value> payload,
                                                               std::string accept = {});
  boost::asio::awaitable<std::expected<std::string, AcmeError>> take_nonce();
  // Asks for the order at the poll's pace until `judge` says it is done (true)
  // or failed (a text), and answers the order as last read.
  boost::asio::awaitable<std::expected<AcmeOrder, AcmeError>> poll_order(
      const AcmeOrder &order, const AcmePollClock &clock,
      const std::function<std::expected<bool, std::string>(const AcmeOrder &)> &judge);

  std::shared_ptr<AcmeTransport> transport_;
  AcmeKey key_;
  std::string account_url_;
  std::string directory_url_;
  AcmeDirectory directory_;
  std::optional<std::string> nonce_;
};

// A Retry-After value (seconds, or an HTTP date) as a point on the poll's
// clock, which reads `now` at the answer.
[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> acme_retry_at(
    const std::string &value, std::chrono::steady_clock::time_point now);

}  // namespace vantrel::supervisor::device_ws
