#include "supervisor/device_ws/certificates/acme/order.hpp"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "supervisor/device_ws/runtime/async_runtime.hpp"
#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/tls/pem_blocks.hpp"
#include "supervisor/errors/crash_folder.hpp"
#include "supervisor/http/test_network.hpp"
#include "support/child_lines.hpp"
#include "support/device_ws/certificates.hpp"
#include "support/device_ws/log.hpp"
#include "support/file_mode.hpp"
#include "support/free_port.hpp"
#include "support/openssl_run.hpp"
#include "support/pebble.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view acme_host = "device.test";

using OrderOutcome = std::expected<IssuedCertificate, std::string>;

// The order run on a server runtime of its own, as the certificate manager runs
// it: on a strand, which the runtime's waits for blocking jobs rely on (with two
// workers and no strand, a job's wake-up can be lost and the order never ends).
OrderOutcome run_order(const std::filesystem::path &storage, std::uint16_t challenge_port, bool staging = false,
                       std::optional<AcmePollClock> clock = std::nullopt) {
  auto runtime = DeviceWsRuntime::start(2);
  EXPECT_TRUE(runtime.has_value());
  std::promise<OrderOutcome> outcome;
  asio::co_spawn(
      asio::make_strand((*runtime)->io()),
      [&]() -> asio::awaitable<void> {
        outcome.set_value(
            co_await order_device_certificate(std::string(acme_host), storage, challenge_port, staging, clock));
      },
      asio::detached);
  auto future = outcome.get_future();
  const bool finished = future.wait_for(120s) == std::future_status::ready;
  (*runtime)->shut_down(10s);
  if (!finished) return std::unexpected(std::string("the order did not end within 120 s"));
  return future.get();
}

std::string pem_of(std::string_view der) {
  const std::string body = [&] {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < der.size(); i += 3) {
      std::uint32_t group = static_cast<unsigned char>(der[i]) << 16;
      if (i + 1 < der.size()) group |= static_cast<unsigned char>(der[i + 1]) << 8;
      if (i + 2 < der.size()) group |= static_cast<unsigned char>(der[i + 2]);
      out.push_back(alphabet[(group >> 18) & 63]);
      out.push_back(alphabet[(group >> 12) & 63]);
      out.push_back(i + 1 < der.size() ? alphabet[(group >> 6) & 63] : '=');
      out.push_back(i + 2 < der.size() ? alphabet[group & 63] : '=');
    }
    return out;
  }();
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

// The issued chain's leaf, checked against pebble's root with the rest of the
// chain as intermediates.
void expect_chain_verifies(const test::Pebble &pebble, const std::string &chain_pem) {
  const auto blocks = parse_pem_blocks(chain_pem, "CERTIFICATE");
  ASSERT_GE(blocks.size(), 2u) << chain_pem;
  test::TempDir folder;
  test::write_file(folder / "root.pem", pebble.issuing_root());
  test::write_file(folder / "leaf.pem", pem_of(blocks.front()));
  std::string rest;
  for (std::size_t i = 1; i < blocks.size(); ++i) rest += pem_of(blocks[i]);
  test::write_file(folder / "rest.pem", rest);
  const auto verified = test::run_openssl({"verify", "-CAfile", (folder / "root.pem").string(), "-untrusted",
                                           (folder / "rest.pem").string(), (folder / "leaf.pem").string()});
  EXPECT_EQ(verified.wait_status, 0) << verified.stdout_text << verified.stderr_text;
  const auto shown =
      test::run_openssl({"x509", "-in", (folder / "leaf.pem").string(), "-noout", "-ext", "subjectAltName"});
  EXPECT_NE(shown.stdout_text.find("DNS:device.test"), std::string::npos) << shown.stdout_text;
}

bool port_refuses(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  return error == asio::error::connection_refused;
}

class AcmeOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    http::use_test_network(http::TestNetwork{test::shared_test_ca().root_pem, {}});
    errors::set_app_errors_dir(crashes.path().string());
  }
  void TearDown() override {
    stop_device_ws();
    use_acme_directories(std::nullopt);
    http::use_test_network(std::nullopt);
  }

  std::unique_ptr<test::Pebble> start_pebble(std::vector<std::pair<std::string, std::string>> environment = {}) {
    test::PebbleOptions options;
    options.http_port = challenge_port;
    options.environment = std::move(environment);
    return std::make_unique<test::Pebble>(std::move(options));
  }

  static void order_at(const test::Pebble &production, const test::Pebble *staging = nullptr) {
    use_acme_directories(
        AcmeDirectories{production.directory(), staging ? staging->directory() : "https://127.0.0.1:9/dir"});
  }

  nlohmann::ordered_json account() const {
    return nlohmann::ordered_json::parse(test::read_file(store / "account.json"));
  }

  std::uint16_t challenge_port = test::free_loopback_port();
  test::TempDir store;
  test::TempDir crashes;
  test::DeviceWsLogCapture log;
};

TEST_F(AcmeOrder, AServerWithAnEmptyStoreOrdersAndServesACertificateFromTheAuthority) {
  auto pebble = start_pebble();
  order_at(*pebble);
  DeviceSocketConfig config;
  config.hostname = std::string(acme_host);
  config.storage_dir = store / "certificates";
  config.challenge_port = challenge_port;
  auto ports = start_device_ws(config);
  ASSERT_TRUE(ports.has_value()) << ports.error();
  ASSERT_TRUE(log.wait_for("serving TLS for device.test", 60s)) << pebble->log().log();
  EXPECT_EQ(log.count("[DeviceWs] no certificate stored — ordering one"), 1u);
  EXPECT_EQ(log.count("[DeviceWs] a certificate was issued"), 1u);

  const auto folder = store / "certificates";
  const std::string stored = test::read_file(folder / "account.json");
  EXPECT_EQ(stored.find_first_of(" \n"), std::string::npos) << stored;
  const auto members = nlohmann::ordered_json::parse(stored);
  std::vector<std::string> names;
  for (const auto &[name, value] : members.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "key_pkcs8", "directory"}));
  EXPECT_EQ(members["directory"], pebble->directory());
  EXPECT_EQ(test::mode_of(folder / "account.json"), 0600);
  EXPECT_EQ(test::mode_of(folder / "key.pem"), 0600);
  const std::string chain = test::read_file(folder / "chain.pem");
  expect_chain_verifies(*pebble, chain);
  EXPECT_EQ(test::probe_tls(ports->tls_port, "-tls1_3").leaf_der, test::first_certificate_der(chain));
  stop_device_ws();

  // Another start with only the account left orders again under the same
  // account.
  const std::size_t accounts = pebble->log().count("accounts in memory");
  for (const char *name : {"key.pem", "chain.pem", "issued-at"}) std::filesystem::remove(folder / name);
  log.clear();
  ports = start_device_ws(config);
  ASSERT_TRUE(ports.has_value()) << ports.error();
  ASSERT_TRUE(log.wait_for("serving TLS for device.test", 60s)) << pebble->log().log();
  EXPECT_EQ(pebble->log().count("accounts in memory"), accounts);
  EXPECT_EQ(test::read_file(folder / "account.json"), stored);
}

TEST_F(AcmeOrder, ReusedAuthorizationsNeedNoChallengeAndRefusedNoncesAreRetried) {
  auto pebble = start_pebble({{"PEBBLE_AUTHZREUSE", "100"}, {"PEBBLE_WFE_NONCEREJECT", "50"}});
  order_at(*pebble);
  auto first = run_order(store.path(), challenge_port);
  ASSERT_TRUE(first.has_value()) << first.error() << pebble->log().log();
  const std::size_t validations = pebble->log().count("Pulled a task from the Tasks queue");
  EXPECT_GE(validations, 1u);
  auto second = run_order(store.path(), challenge_port);
  ASSERT_TRUE(second.has_value()) << second.error();
  // Nothing marked ready, so nothing validated.
  EXPECT_EQ(pebble->log().count("Pulled a task from the Tasks queue"), validations);
  expect_chain_verifies(*pebble, second->chain_pem);
}

TEST_F(AcmeOrder, FailuresEndTheAttemptWithTheirOwnLine) {
  auto pebble = start_pebble();
  {
    SCOPED_TRACE("no authority at the directory");
    use_acme_directories(AcmeDirectories{"https://127.0.0.1:" + std::to_string(test::free_loopback_port()) + "/dir",
                                         pebble->directory()});
    auto outcome = run_order(store.path(), challenge_port);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().starts_with("no ACME account could be created: ")) << outcome.error();
    EXPECT_FALSE(std::filesystem::exists(store / "account.json"));
  }
  order_at(*pebble);
  {
    SCOPED_TRACE("challenge port taken");
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), challenge_port});
    const std::size_t validations = pebble->log().count("Pulled a task from the Tasks queue");
    auto outcome = run_order(store.path(), challenge_port);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(),
              "the challenge listener could not bind :" + std::to_string(challenge_port) + ": Address already in use");
    EXPECT_EQ(pebble->log().count("Pulled a task from the Tasks queue"), validations);
  }
  {
    SCOPED_TRACE("the name leads elsewhere");
    pebble->point(std::string(acme_host), "127.0.0.2");
    auto outcome = run_order(store.path(), challenge_port);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "Let's Encrypt did not validate this device's hostname");
    EXPECT_TRUE(test::eventually([&] { return port_refuses(challenge_port); }));
  }
  {
    SCOPED_TRACE("stored account at a directory that cannot be reached");
    const std::string stored = test::read_file(store / "account.json");
    pebble.reset();
    auto outcome = run_order(store.path(), challenge_port);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().starts_with("the stored ACME account was rejected: ")) << outcome.error();
    EXPECT_EQ(test::read_file(store / "account.json"), stored);
  }
}

TEST_F(AcmeOrder, AnAccountThatCannotServeIsSetAsideAndReplaced) {
  auto production = start_pebble();
  auto staging = start_pebble();
  order_at(*production, staging.get());

  // Made with the staging flag, then ordered without it: a new account at
  // production.
  auto outcome = run_order(store.path(), challenge_port, true);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const std::string staging_account = test::read_file(store / "account.json");
  EXPECT_EQ(account()["directory"], staging->directory());
  outcome = run_order(store.path(), challenge_port, false);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(test::read_file(store / "account.json.replaced"), staging_account);
  EXPECT_EQ(account()["directory"], production->directory());
  EXPECT_EQ(log.count("[DeviceWs] the stored ACME account was set aside: "), 1u);
  expect_chain_verifies(*production, outcome->chain_pem);

  // A key that is no key: set aside, and a certificate all the same.
  auto broken = account();
  broken["key_pkcs8"] = "bm90IGEga2V5";
  test::write_file(store / "account.json", broken.dump());
  const std::string id_before = broken["id"];
  outcome = run_order(store.path(), challenge_port);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_NE(account()["id"], id_before);
  EXPECT_EQ(log.count("[DeviceWs] the stored ACME account was set aside: "), 2u);

  // An authority that forgot the account: this attempt fails, the next starts
  // afresh.
  production->restart();
  order_at(*production, staging.get());
  outcome = run_order(store.path(), challenge_port);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("the certificate order was refused: ")) << outcome.error();
  EXPECT_FALSE(std::filesystem::exists(store / "account.json"));
  outcome = run_order(store.path(), challenge_port);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  expect_chain_verifies(*production, outcome->chain_pem);

  // Text that is no account is replaced without a word.
  for (const std::string text : {"", "  \n", "{not json", R"({"id":"x"})", R"({"id":"x","key_pkcs8":"y"} x)"}) {
    SCOPED_TRACE(text);
    log.clear();
    test::write_file(store / "account.json", text);
    outcome = run_order(store.path(), challenge_port);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(log.count("set aside"), 0u);
    EXPECT_EQ(account()["directory"], production->directory());
  }
}

TEST_F(AcmeOrder, AnAccountThatCannotBeStoredStillOrders) {
  auto pebble = start_pebble();
  order_at(*pebble);
  test::write_file(store / "in-the-way", "a file where the storage folder should be");
  auto outcome = run_order(store / "in-the-way" / "certificates", challenge_port);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(log.count("[DeviceWs] the ACME account was not stored: "), 1u);
  EXPECT_TRUE(outcome->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
}

TEST_F(AcmeOrder, AnOrderPendingThroughoutThePollIsGivenUp) {
  auto pebble = start_pebble();
  order_at(*pebble);
  // The authority's request goes to a listener that never answers, so the order
  // stays pending while the poll's clock runs without waiting.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address_v4("127.0.0.3"), challenge_port});
  pebble->point(std::string(acme_host), "127.0.0.3");
  auto fake_now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  AcmePollClock clock;
  clock.now = [fake_now] { return *fake_now; };
  clock.sleep = [fake_now](std::chrono::steady_clock::duration wait) -> asio::awaitable<void> {
    *fake_now += wait;
    co_return;
  };
  auto outcome = run_order(store.path(), challenge_port, false, clock);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "the order never became ready: " + std::string(acme_poll_timeout));
}

TEST_F(AcmeOrder, AValidationThatTakesUpToTwentyFiveSecondsStillSucceeds) {
  auto pebble = start_pebble({{"PEBBLE_VA_NOSLEEP", ""}, {"PEBBLE_VA_SLEEPTIME", "25"}});
  order_at(*pebble);
  auto outcome = run_order(store.path(), challenge_port);
  ASSERT_TRUE(outcome.has_value()) << outcome.error() << pebble->log().log();
  expect_chain_verifies(*pebble, outcome->chain_pem);
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
