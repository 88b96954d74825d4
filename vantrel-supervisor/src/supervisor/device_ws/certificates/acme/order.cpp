#include "supervisor/device_ws/certificates/acme/order.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/unicode.hpp"
#include "supervisor/device_ws/certificates/acme/client.hpp"
#include "supervisor/device_ws/certificates/acme/http01_responder.hpp"
#include "supervisor/device_ws/certificates/store.hpp"
#include "supervisor/device_ws/log.hpp"
#include "supervisor/files/read_file.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;
using Value = core::json::Value;

constexpr std::string_view account_file_name = "account.json";
constexpr std::string_view replaced_account_file_name = "account.json.replaced";

struct AcmeDirectoriesSlot {
  std::mutex lock;  // guards `directories`
  std::optional<AcmeDirectories> directories;
};

AcmeDirectoriesSlot &acme_directories_slot() {
  static AcmeDirectoriesSlot slot;
  return slot;
}

std::string chosen_acme_directory(bool staging) {
  AcmeDirectoriesSlot &slot = acme_directories_slot();
  std::lock_guard guard(slot.lock);
  if (slot.directories) return staging ? slot.directories->staging : slot.directories->production;
  return std::string(staging ? acme_staging_directory : acme_production_directory);
}

// What "account.json" holds when it is of the right form.
struct StoredAcmeAccount {
  std::string id;
  std::string key_pkcs8;
  std::optional<std::string> directory;
  std::optional<Value> urls;
};

std::optional<StoredAcmeAccount> read_stored_acme_account(const std::filesystem::path &path) {
  const auto text = read_whole_file(path.string());
  if (!text || !core::unicode::is_valid_utf8(*text)) return std::nullopt;
  const Value object = Value::parse(*text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  const auto id = object.find("id");
  const auto key = object.find("key_pkcs8");
  if (id == object.end() || !id->is_string() || key == object.end() || !key->is_string()) return std::nullopt;
  StoredAcmeAccount account{id->get<std::string>(), key->get<std::string>(), std::nullopt, std::nullopt};
  if (const auto directory = object.find("directory"); directory != object.end() && !directory->is_null()) {
    if (!directory->is_string()) return std::nullopt;
    account.directory = directory->get<std::string>();
  }
  if (const auto urls = object.find("urls"); urls != object.end() && !urls->is_null()) {
    if (!urls->is_object()) return std::nullopt;
    account.urls = *urls;
  }
  if (!account.directory && !account.urls) return std::nullopt;
  return account;
}

std::string acme_account_json(const AcmeClient &client) {
  return fmt::format(R"({{"id":{},"key_pkcs8":{},"directory":{}}})", Value(client.account_url()).dump(),
                     Value(base64url(client.key().pkcs8_der())).dump(), Value(client.directory_url()).dump());
}

void store_acme_account(const std::filesystem::path &storage_dir, const AcmeClient &client) {
  std::error_code error;
  std::filesystem::create_directories(storage_dir, error);
  if (error) {
    device_ws_log_warn("the ACME account was not stored: {}", error.message());
    return;
  }
  if (auto written = write_private_file(storage_dir / account_file_name, acme_account_json(client)); !written) {
    device_ws_log_warn("the ACME account was not stored: {}", written.error());
  }
}

// Moves the stored account out of the way, so that a new one takes its place.
void set_acme_account_aside(const std::filesystem::path &storage_dir, std::string_view reason) {
  device_ws_log_warn("the stored ACME account was set aside: {}", reason);
  std::error_code error;
  std::filesystem::rename(storage_dir / account_file_name, storage_dir / replaced_account_file_name, error);
  if (error) device_ws_log_warn("the stored ACME account could not be moved aside: {}", error.message());
}

std::uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Stops the challenge listener when the attempt is done with it, however it
// ends. The listener runs beside a wait on `stop`, which the guard ends on the
// listener's strand; the task owns the timer, so a task already gone leaves
// nothing to stop.
class ChallengeListenerGuard {
 public:
  ChallengeListenerGuard(asio::strand<asio::any_io_executor> strand, std::weak_ptr<asio::steady_timer> stop)
      : strand_(std::move(strand)), stop_(std::move(stop)) {}
  ChallengeListenerGuard(const ChallengeListenerGuard &) = delete;
  ChallengeListenerGuard &operator=(const ChallengeListenerGuard &) = delete;
  ~ChallengeListenerGuard() { stop(); }

  void stop() {
    if (stop_.expired()) return;
    asio::post(strand_, [stop = std::move(stop_)] {
      if (auto timer = stop.lock()) timer->cancel();
    });
    stop_.reset();
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  std::weak_ptr<asio::steady_timer> stop_;
};

// The listener until `stop` is cancelled; leaving closes the listening socket.
asio::awaitable<void> run_challenge_listener_until_stopped(asio::ip::tcp::acceptor listener,
                                                           std::vector<ChallengeAnswer> answers,
                                                           std::shared_ptr<asio::steady_timer> stop) {
  using namespace asio::experimental::awaitable_operators;
  co_await (run_challenge_listener(std::move(listener), std::move(answers)) ||
            stop->async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace

void use_acme_directories(std::optional<AcmeDirectories> directories) {
  AcmeDirectoriesSlot &slot = acme_directories_slot();
  std::lock_guard guard(slot.lock);
  slot.directories = std::move(directories);
}

asio::awaitable<std::expected<IssuedCertificate, std::string>> order_device_certificate(
    std::string hostname, std::filesystem::path storage_dir, std::uint16_t challenge_port, bool acme_staging,
    std::optional<AcmePollClock> clock) {
  const AcmePollClock poll_clock = clock ? std::move(*clock) : steady_poll_clock();
  const std::string directory = chosen_acme_directory(acme_staging);
  auto transport = new_acme_http_client();

  // The account: the stored one while it can serve, otherwise a new one.
  std::optional<AcmeClient> client;
  bool stored_account_used = false;
  if (auto stored = read_stored_acme_account(storage_dir / account_file_name)) {
    auto der = from_base64url(stored->key_pkcs8);
    auto key = der ? AcmeKey::from_pkcs8(*der) : std::expected<AcmeKey, std::string>(std::unexpect, der.error());
    if (!key) {
      set_acme_account_aside(storage_dir, fmt::format("its key cannot be used: {}", key.error()));
    } else if (stored->directory && *stored->directory != directory) {
      set_acme_account_aside(storage_dir, fmt::format("it belongs to {}, not to {}", *stored->directory, directory));
    } else if (stored->directory) {
      auto restored = co_await AcmeClient::restore(transport, stored->id, std::move(*key), *stored->directory);
      if (!restored) co_return std::unexpected("the stored ACME account was rejected: " + restored.error().description);
      client.emplace(std::move(*restored));
      stored_account_used = true;
    } else {
      auto urls = read_acme_directory(*stored->urls);
      if (!urls) co_return std::unexpected("the stored ACME account was rejected: " + urls.error().description);
      client.emplace(AcmeClient::restore(transport, stored->id, std::move(*key), std::move(*urls)));
      stored_account_used = true;
    }
  }
  if (!client) {
    auto created = co_await AcmeClient::create_account(transport, directory);
    if (!created) co_return std::unexpected("no ACME account could be created: " + created.error().description);
    client.emplace(std::move(*created));
    store_acme_account(storage_dir, *client);
  }

  auto order = co_await client->new_order(hostname);
  if (!order) {
    // The authority has forgotten the account: the next attempt starts with a
    // new one.
    if (stored_account_used && order.error().problem == "accountDoesNotExist") {
      set_acme_account_aside(storage_dir, order.error().description);
    }
    co_return std::unexpected("the certificate order was refused: " + order.error().description);
  }

  std::vector<ChallengeAnswer> answers;
  std::vector<std::string> challenges;
  for (const std::string &url : order->authorizations) {
    auto authorization = co_await client->authorization(url);
    if (!authorization) co_return std::unexpected(authorization.error().description);
    if (authorization->status == "valid") continue;
    const AcmeChallenge *http01 = nullptr;
    for (const AcmeChallenge &challenge : authorization->challenges) {
      if (challenge.type == "http-01") {
        http01 = &challenge;
        break;
      }
    }
    if (http01 == nullptr)
      co_return std::unexpected(std::string("Let's Encrypt offered no HTTP-01 challenge for this name"));
    answers.push_back(ChallengeAnswer{http01->token, client->key_authorization(http01->token)});
    challenges.push_back(http01->url);
  }

  const auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  asio::ip::tcp::acceptor listener(strand);
  boost::system::error_code bind_error;
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), challenge_port);
  listener.open(endpoint.protocol(), bind_error);
  if (!bind_error) listener.set_option(asio::socket_base::reuse_address(true), bind_error);
  if (!bind_error) listener.bind(endpoint, bind_error);
  if (!bind_error) listener.listen(asio::socket_base::max_listen_connections, bind_error);
  if (bind_error) {
    co_return std::unexpected(
        fmt::format("the challenge listener could not bind :{}: {}", challenge_port, bind_error.message()));
  }
  auto stop_listening = std::make_shared<asio::steady_timer>(strand, asio::steady_timer::time_point::max());
  ChallengeListenerGuard listener_guard(strand, stop_listening);
  asio::co_spawn(
      strand, run_challenge_listener_until_stopped(std::move(listener), std::move(answers), std::move(stop_listening)),
      asio::detached);

  for (const std::string &url : challenges) {
    auto ready = co_await client->challenge_ready(url);
    if (!ready) co_return std::unexpected("the challenge could not be marked ready: " + ready.error().description);
  }
  auto settled = co_await client->poll_until_ready(*order, poll_clock);
  listener_guard.stop();
  if (!settled) co_return std::unexpected("the order never became ready: " + settled.error().description);
  if (settled->status != "ready")
    co_return std::unexpected(std::string("Let's Encrypt did not validate this device's hostname"));

  auto key_pem = co_await client->finalize(*settled, hostname);
  if (!key_pem) co_return std::unexpected("the order could not be finalised: " + key_pem.error().description);
  auto chain_pem = co_await client->certificate_chain(*settled, poll_clock);
  if (!chain_pem) co_return std::unexpected("the certificate never arrived: " + chain_pem.error().description);
  device_ws_log_info("a certificate was issued");
  co_return IssuedCertificate{std::move(*chain_pem), std::move(*key_pem), unix_now_secs()};
}

}  // namespace vantrel::supervisor::device_ws
