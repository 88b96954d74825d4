#include "supervisor/device_ws/certificates/acme/client.hpp"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/write.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;
using Value = core::json::Value;

constexpr std::string_view acme_problem_prefix = "urn:ietf:params:acme:error:";
// A refused nonce is answered with a fresh one; an authority that refuses this
// many in a row is not going to take the request.
constexpr int acme_nonce_attempts = 16;

std::optional<Value> parse_acme_json(const std::string &text) {
  Value parsed = Value::parse(text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

std::string acme_text_member(const Value &object, const char *name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

AcmeError acme_refusal(int status, const std::string &body) {
  const auto problem = parse_acme_json(body);
  std::string type = problem ? acme_text_member(*problem, "type") : std::string();
  if (type.starts_with(acme_problem_prefix)) type.erase(0, acme_problem_prefix.size());
  const std::string detail = problem ? acme_text_member(*problem, "detail") : std::string();
  if (type.empty() && detail.empty()) {
    return AcmeError{fmt::format("the certificate authority answered HTTP {}", status), {}};
  }
  return AcmeError{fmt::format("the certificate authority refused the request ({}): {}", type.empty() ? "?" : type,
                               detail.empty() ? "no detail" : detail),
                   type};
}

AcmeError acme_malformed(std::string_view what) {
  return AcmeError{fmt::format("the certificate authority's answer could not be read: {}", what), {}};
}

std::string describe_order_error(const Value &error) {
  std::string type = acme_text_member(error, "type");
  if (type.starts_with(acme_problem_prefix)) type.erase(0, acme_problem_prefix.size());
  return fmt::format("the order failed ({}): {}", type.empty() ? "?" : type, acme_text_member(error, "detail"));
}

std::expected<AcmeOrder, AcmeError> read_acme_order(const std::string &url, const std::string &body) {
  const auto object = parse_acme_json(body);
  if (!object || !object->is_object()) return std::unexpected(acme_malformed("the order is not a JSON object"));
  AcmeOrder order;
  order.url = url;
  order.status = acme_text_member(*object, "status");
  order.finalize = acme_text_member(*object, "finalize");
  order.certificate = acme_text_member(*object, "certificate");
  if (const auto list = object->find("authorizations"); list != object->end() && list->is_array()) {
    for (const Value &entry : *list) {
      if (entry.is_string()) order.authorizations.push_back(entry.get<std::string>());
    }
  }
  if (const auto error = object->find("error"); error != object->end() && error->is_object()) {
    order.error = describe_order_error(*error);
  }
  if (order.status.empty()) return std::unexpected(acme_malformed("the order has no status"));
  return order;
}

}  // namespace

std::expected<AcmeDirectory, AcmeError> read_acme_directory(const Value &object) {
  AcmeDirectory directory{acme_text_member(object, "newNonce"), acme_text_member(object, "newAccount"),
                          acme_text_member(object, "newOrder")};
  if (directory.new_nonce.empty() || directory.new_account.empty() || directory.new_order.empty()) {
    return std::unexpected(acme_malformed("the directory lacks newNonce, newAccount or newOrder"));
  }
  return directory;
}

std::optional<std::chrono::steady_clock::time_point> acme_retry_at(const std::string &value,
                                                                   std::chrono::steady_clock::time_point now) {
  std::size_t used = 0;
  try {
    const unsigned long long seconds = std::stoull(value, &used);
    if (used == value.size() && !value.empty() && value.front() != '-' && seconds <= 86'400ULL * 365) {
      return now + std::chrono::seconds(seconds);
    }
  } catch (const std::exception &) {
  }
  std::tm parts{};
  const char *end = strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  const std::time_t at = timegm(&parts);
  const std::time_t current = std::time(nullptr);
  return now + std::chrono::seconds(at > current ? at - current : 0);
}

asio::awaitable<std::expected<AcmeClient, AcmeError>> AcmeClient::restore(std::shared_ptr<AcmeTransport> transport,
                                                                          std::string account_url, AcmeKey key,
                                                                          std::string directory_url) {
  AcmeHttpRequest request;
  request.uri = directory_url;
  auto response = co_await acme_http_request(transport, std::move(request));
  if (!response) co_return std::unexpected(AcmeError{std::move(response.error()), {}});
  auto body = co_await response->body();
  if (!body) co_return std::unexpected(AcmeError{std::move(body.error()), {}});
  if (response->status() / 100 != 2) co_return std::unexpected(acme_refusal(response->status(), *body));
  const auto object = parse_acme_json(*body);
  if (!object) co_return std::unexpected(acme_malformed("the directory is not JSON"));
  auto directory = read_acme_directory(*object);
  if (!directory) co_return std::unexpected(std::move(directory.error()));
  AcmeClient client = restore(std::move(transport), std::move(account_url), std::move(key), std::move(*directory));
  client.directory_url_ = std::move(directory_url);
  co_return client;
}

AcmeClient AcmeClient::restore(std::shared_ptr<AcmeTransport> transport, std::string account_url, AcmeKey key,
                               AcmeDirectory directory) {
  AcmeClient client(std::move(transport), std::move(key));
  client.account_url_ = std::move(account_url);
  client.directory_ = std::move(directory);
  return client;
}

asio::awaitable<std::expected<AcmeClient, AcmeError>> AcmeClient::create_account(
    std::shared_ptr<AcmeTransport> transport, std::string directory_url) {
  auto key = AcmeKey::generate();
  if (!key) co_return std::unexpected(AcmeError{std::move(key.error()), {}});
  auto restored = co_await restore(std::move(transport), {}, std::move(*key), std::move(directory_url));
  if (!restored) co_return std::unexpected(std::move(restored.error()));
  AcmeClient client = std::move(*restored);
  Value request = Value::object();
  request["termsOfServiceAgreed"] = true;
  request["onlyReturnExisting"] = false;
  auto reply = co_await client.post(client.directory_.new_account, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->location || reply->location->empty()) {
    co_return std::unexpected(acme_malformed("the new account has no Location"));
  }
  client.account_url_ = *reply->location;
  co_return client;
}

asio::awaitable<std::expected<std::string, AcmeError>> AcmeClient::take_nonce() {
  if (nonce_) {
    std::string nonce = std::move(*nonce_);
    nonce_.reset();
    co_return nonce;
  }
  AcmeHttpRequest request;
  request.uri = directory_.new_nonce;
  auto response = co_await acme_http_request(transport_, std::move(request));
  if (!response) co_return std::unexpected(AcmeError{std::move(response.error()), {}});
  auto body = co_await response->body();
  if (!body) co_return std::unexpected(AcmeError{std::move(body.error()), {}});
  auto nonce = response->header("Replay-Nonce");
  if (!nonce || nonce->empty()) co_return std::unexpected(acme_malformed("no nonce was given"));
  co_return std::move(*nonce);
}

asio::awaitable<std::expected<AcmeClient::Reply, AcmeError>> AcmeClient::post(const std::string &url,
                                                                              std::optional<Value> payload,
                                                                              std::string accept) {
  const std::string encoded_payload = payload ? base64url(core::json::write_compact(*payload)) : std::string();
  for (int attempt = 1;; ++attempt) {
    auto nonce = co_await take_nonce();
    if (!nonce) co_return std::unexpected(std::move(nonce.error()));
    Value header = Value::object();
    header["alg"] = "ES256";
    header["nonce"] = *nonce;
    header["url"] = url;
    if (account_url_.empty()) {
      header["jwk"] = key_.jwk();
    } else {
      header["kid"] = account_url_;
    }
    const std::string encoded_header = base64url(core::json::write_compact(header));
    auto signature = key_.sign(encoded_header + "." + encoded_payload);
    if (!signature) co_return std::unexpected(AcmeError{std::move(signature.error()), {}});
    Value jws = Value::object();
    jws["protected"] = encoded_header;
    jws["payload"] = encoded_payload;
    jws["signature"] = base64url(*signature);

    AcmeHttpRequest request;
    request.method = http::Method::post;
    request.uri = url;
    request.headers.push_back({"Content-Type", "application/jose+json"});
    if (!accept.empty()) request.headers.push_back({"Accept", accept});
    request.body = core::json::write_compact(jws);
    auto response = co_await acme_http_request(transport_, std::move(request));
    if (!response) co_return std::unexpected(AcmeError{std::move(response.error()), {}});
    if (auto fresh = response->header("Replay-Nonce"); fresh && !fresh->empty()) nonce_ = std::move(*fresh);
    auto body = co_await response->body();
    if (!body) co_return std::unexpected(AcmeError{std::move(body.error()), {}});
    if (response->status() / 100 == 2) {
      co_return Reply{response->status(), response->header("Location"), response->header("Retry-After"),
                      std::move(*body)};
    }
    AcmeError refusal = acme_refusal(response->status(), *body);
    if (refusal.problem == "badNonce" && attempt < acme_nonce_attempts) continue;
    co_return std::unexpected(std::move(refusal));
  }
}

asio::awaitable<std::expected<AcmeOrder, AcmeError>> AcmeClient::new_order(const std::string &dns_name) {
  Value request = Value::object();
  Value identifier = Value::object();
  identifier["type"] = "dns";
  identifier["value"] = dns_name;
  request["identifiers"] = Value::array({identifier});
  auto reply = co_await post(directory_.new_order, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->location || reply->location->empty()) {
    co_return std::unexpected(acme_malformed("the new order has no Location"));
  }
  co_return read_acme_order(*reply->location, reply->body);
}

asio::awaitable<std::expected<AcmeAuthorization, AcmeError>> AcmeClient::authorization(const std::string &url) {
  auto reply = co_await post(url, std::nullopt);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto object = parse_acme_json(reply->body);
  if (!object || !object->is_object()) co_return std::unexpected(acme_malformed("the authorization is not an object"));
  AcmeAuthorization authorization;
  authorization.status = acme_text_member(*object, "status");
  if (const auto list = object->find("challenges"); list != object->end() && list->is_array()) {
    for (const Value &entry : *list) {
      authorization.challenges.push_back(AcmeChallenge{acme_text_member(entry, "type"), acme_text_member(entry, "url"),
                                                       acme_text_member(entry, "token")});
    }
  }
  co_return authorization;
}

std::string AcmeClient::key_authorization(const std::string &token) const { return token + "." + key_.thumbprint(); }

asio::awaitable<std::expected<void, AcmeError>> AcmeClient::challenge_ready(const std::string &url) {
  auto reply = co_await post(url, Value::object());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, AcmeError>{};
}

asio::awaitable<std::expected<AcmeOrder, AcmeError>> AcmeClient::poll_order(
    const AcmeOrder &order, const AcmePollClock &clock,
    const std::function<std::expected<bool, std::string>(const AcmeOrder &)> &judge) {
  AcmeOrder latest = order;
  std::optional<AcmeError> failure;
  auto polled = co_await poll_acme_resource(clock, [&]() -> asio::awaitable<std::expected<AcmePollCheck, std::string>> {
    auto reply = co_await post(order.url, std::nullopt);
    if (!reply) {
      failure = reply.error();
      co_return std::unexpected(reply.error().description);
    }
    auto fetched = read_acme_order(order.url, reply->body);
    if (!fetched) {
      failure = fetched.error();
      co_return std::unexpected(fetched.error().description);
    }
    latest = std::move(*fetched);
    auto done = judge(latest);
    if (!done) {
      failure = AcmeError{std::move(done.error()), {}};
      co_return std::unexpected(failure->description);
    }
    AcmePollCheck check;
    check.done = *done;
    if (reply->retry_after) check.retry_at = acme_retry_at(*reply->retry_after, clock.now());
    co_return check;
  });
  if (!polled) co_return std::unexpected(failure ? std::move(*failure) : AcmeError{std::move(polled.error()), {}});
  co_return latest;
}

asio::awaitable<std::expected<AcmeOrder, AcmeError>> AcmeClient::poll_until_ready(const AcmeOrder &order,
                                                                                  const AcmePollClock &clock) {
  co_return co_await poll_order(order, clock, [](const AcmeOrder &latest) -> std::expected<bool, std::string> {
    // An invalid order carries why it failed; it still ends the poll as
    // invalid.
    if (latest.error && latest.status != "invalid") return std::unexpected(*latest.error);
    return latest.status == "ready" || latest.status == "invalid";
  });
}

asio::awaitable<std::expected<std::string, AcmeError>> AcmeClient::finalize(const AcmeOrder &order,
                                                                            const std::string &dns_name) {
  auto certificate_key = AcmeKey::generate();
  if (!certificate_key) co_return std::unexpected(AcmeError{std::move(certificate_key.error()), {}});
  auto request_der = certificate_key->certificate_request(dns_name);
  if (!request_der) co_return std::unexpected(AcmeError{std::move(request_der.error()), {}});
  Value request = Value::object();
  request["csr"] = base64url(*request_der);
  auto reply = co_await post(order.finalize, std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return certificate_key->pkcs8_pem();
}

asio::awaitable<std::expected<std::string, AcmeError>> AcmeClient::certificate_chain(const AcmeOrder &order,
                                                                                     const AcmePollClock &clock) {
  auto polled = co_await poll_order(order, clock, [](const AcmeOrder &latest) -> std::expected<bool, std::string> {
    if (latest.status == "invalid")
      return std::unexpected(latest.error ? *latest.error : std::string("the order became invalid"));
    return latest.status == "valid" && !latest.certificate.empty();
  });
  if (!polled) co_return std::unexpected(std::move(polled.error()));
  const AcmeOrder &latest = *polled;
  auto reply = co_await post(latest.certificate, std::nullopt, "application/pem-certificate-chain");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(reply->body);
}

}  // namespace vantrel::supervisor::device_ws
