#include "supervisor/device_ws/certificates/manager.hpp"

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "supervisor/device_ws/server.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "supervisor/errors/crash_folder.hpp"
#include "support/device_ws/authority.hpp"
#include "support/device_ws/certificates.hpp"
#include "support/device_ws/log.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

using namespace std::chrono_literals;
using test::AuthorityReply;

constexpr std::uint64_t day = 86'400;

// Whether the next look was scheduled `minutes` from now, or a minute less when a second
// boundary passed between dating the certificate and the schedule.
bool next_look_in(const test::DeviceWsLogCapture& log, std::uint64_t minutes) {
  if (!log.wait_for("looked at again in", std::chrono::seconds(10))) return false;
  const auto line = log.matching("looked at again in").front();
  return line.ends_with(fmt::format("in {} min", minutes)) || line.ends_with(fmt::format("in {} min", minutes - 1));
}

// A device-TLS server whose certificate manager runs a thousand times faster than real time
// and orders from a fake authority.
class CertificateManager : public ::testing::Test {
 protected:
  void SetUp() override {
    set_second(1ms);
    errors::set_app_errors_dir(crashes.path().string());
    test::order_from(authority);
  }
  void TearDown() override {
    stop_device_ws();
    set_device_ws_timings({});
    use_certificate_order({});
  }

  static void set_second(std::chrono::microseconds second) {
    DeviceWsTimings timings;
    timings.certificate_second = second;
    set_device_ws_timings(timings);
  }

  std::uint16_t start(std::filesystem::path storage = {}) {
    DeviceSocketConfig config;
    config.hostname = "device.test";
    config.storage_dir = storage.empty() ? store.path() : storage;
    config.challenge_port = 9;
    core::reporting::Context context;
    context.device_id = "dev-1";
    context.session = "host-1";
    config.report_context = context;
    auto ports = start_device_ws(config);
    EXPECT_TRUE(ports.has_value()) << ports.error();
    return ports ? ports->tls_port : 0;
  }

  // The kinds of the reports filed so far, with how often each was.
  std::map<std::string, int> filed() const {
    std::map<std::string, int> kinds;
    for (const auto& file : errors::scan_crash_stash(crashes.path() / "app-errors")) {
      ++kinds[nlohmann::json::parse(test::read_file(file))["occurrence"]["kind"].get<std::string>()];
    }
    return kinds;
  }

  static std::string leaf_of(const test::TestCertificate& certificate) {
    return test::first_certificate_der(certificate.chain_pem);
  }

  test::TempDir store;
  test::TempDir crashes;
  test::DeviceWsLogCapture log;
  std::shared_ptr<test::FakeAuthority> authority = std::make_shared<test::FakeAuthority>();
};

TEST(CertificateRetryDelay, DoublesFromFiveMinutesUpToSixHours) {
  const std::vector<std::uint64_t> expected = {300, 600, 1'200, 2'400, 4'800, 9'600, 19'200, 21'600, 21'600};
  for (std::uint32_t n = 1; n <= expected.size(); ++n) EXPECT_EQ(certificate_retry_delay(n), expected[n - 1]) << n;
  EXPECT_EQ(certificate_retry_delay(40), 21'600u);
}

TEST_F(CertificateManager, AYoungStoredCertificateIsServedOverTls13And12WithoutAnOrder) {
  const auto certificate = test::make_test_certificate("device.test");
  test::write_store(store.path(), certificate, 10 * day);
  const std::uint16_t port = start();
  ASSERT_TRUE(next_look_in(log, 72'000));
  EXPECT_EQ(log.count("[DeviceWs] the stored certificate is still fresh"), 1u);
  EXPECT_EQ(log.count("[DeviceWs] serving TLS for device.test"), 1u);
  for (const std::string version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    const auto probe = test::probe_tls(port, version);
    EXPECT_EQ(probe.protocol, version == "-tls1_3" ? "TLSv1.3" : "TLSv1.2") << probe.output;
    EXPECT_EQ(probe.leaf_der, leaf_of(certificate));
  }
  EXPECT_EQ(authority->orders(), 0);
  EXPECT_TRUE(filed().empty());
}

TEST_F(CertificateManager, KeysInSec1AndPkcs1FormAreServed) {
  for (const auto form : {test::TestKeyForm::ec_sec1, test::TestKeyForm::rsa_pkcs1}) {
    SCOPED_TRACE(static_cast<int>(form));
    log.clear();
    test::TempDir folder;
    const auto certificate = test::make_test_certificate("device.test", form);
    test::write_store(folder.path(), certificate, day);
    const std::uint16_t port = start(folder.path());
    ASSERT_TRUE(log.wait_for("serving TLS for device.test", 10s));
    EXPECT_EQ(test::probe_tls(port, "-tls1_3").leaf_der, leaf_of(certificate));
    stop_device_ws();
  }
}

TEST_F(CertificateManager, ACertificateSixtyDaysOldIsDueASecondYoungerIsNot) {
  struct Case {
    std::uint64_t age;
    bool due;
  };
  // Slow enough that the retry after the refusal (300 s of the schedule) cannot come
  // before the orders are counted.
  set_second(20ms);
  const auto held = test::make_test_certificate("device.test");
  authority->script({AuthorityReply{std::nullopt, "refused by the fake authority", false}});
  for (const Case& c : {Case{5'184'000, true}, Case{5'183'999, false}}) {
    SCOPED_TRACE(c.age);
    // The store's age counts in whole seconds of the clock: when a second passes between
    // writing it and the look (a loaded machine), the younger one may have come of age
    // meanwhile, and the look is made again.
    for (int attempt = 1;; ++attempt) {
      log.clear();
      test::TempDir folder;
      const std::uint64_t written_at = test::unix_seconds_now();
      test::write_store(folder.path(), held, c.age);
      const int orders_before = authority->orders();
      start(folder.path());
      ASSERT_TRUE(log.wait_for("looked at again in", 10s));
      if (!c.due && test::unix_seconds_now() != written_at && attempt < 10) {
        stop_device_ws();
        continue;
      }
      EXPECT_EQ(log.count("the stored certificate is due for renewal"), c.due ? 1u : 0u);
      EXPECT_EQ(log.count("the stored certificate is still fresh"), c.due ? 0u : 1u);
      EXPECT_EQ(authority->orders() - orders_before, c.due ? 1 : 0);
      stop_device_ws();
      break;
    }
  }
}

TEST_F(CertificateManager, AnEmptyStoreOrdersStoresAndServesTheNewCertificate) {
  // A key file left with a wider mode by someone, without the rest of a store.
  test::write_file(store / "key.pem", "stale");
  ::chmod((store / "key.pem").c_str(), 0644);
  const auto issued = test::make_test_certificate("device.test");
  authority->script({AuthorityReply{issued, "", false}});
  const std::uint16_t port = start();
  ASSERT_TRUE(next_look_in(log, 86'400));
  EXPECT_EQ(log.count("[DeviceWs] no certificate stored — ordering one"), 1u);
  EXPECT_EQ(authority->orders(), 1);
  EXPECT_EQ(test::read_file(store / "chain.pem"), issued.chain_pem);
  EXPECT_EQ(test::read_file(store / "key.pem"), issued.key_pem);
  struct stat status {};
  ASSERT_EQ(::stat((store / "key.pem").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  const std::string issued_at = test::read_file(store / "issued-at");
  EXPECT_FALSE(issued_at.empty());
  EXPECT_EQ(issued_at.find_first_not_of("0123456789"), std::string::npos) << issued_at;
  EXPECT_LE(test::unix_seconds_now() - std::stoull(issued_at), 60u);
  EXPECT_EQ(test::probe_tls(port, "-tls1_3").leaf_der, leaf_of(issued));
}

TEST_F(CertificateManager, ACertificateThatCannotBeStoredIsServedAnyway) {
  test::write_file(store / "in-the-way", "a file where the store's folder should be");
  const auto issued = test::make_test_certificate("device.test");
  authority->script({AuthorityReply{issued, "", false}});
  const std::uint16_t port = start(store / "in-the-way" / "store");
  ASSERT_TRUE(log.wait_for("serving TLS for device.test", 10s));
  EXPECT_EQ(log.count("[DeviceWs] the new certificate was not stored: Not a directory"), 1u);
  EXPECT_EQ(filed(), (std::map<std::string, int>{{"cert-not-stored", 1}}));
  EXPECT_EQ(test::probe_tls(port, "-tls1_3").leaf_der, leaf_of(issued));
}

TEST_F(CertificateManager, FailedOrdersBackOffUpToSixHoursAndAreFiledOnce) {
  set_second(100us);
  authority->script({AuthorityReply{std::nullopt, "refused by the fake authority", false}});
  start();
  ASSERT_TRUE(log.wait_for("looked at again in 360 min", 30s, 2));
  const auto waits = log.matching("looked at again in");
  const std::vector<std::string> minutes = {"5", "10", "20", "40", "80", "160", "320", "360", "360"};
  ASSERT_GE(waits.size(), minutes.size());
  for (std::size_t i = 0; i < minutes.size(); ++i) {
    EXPECT_EQ(waits[i], "[DeviceWs] the certificate is looked at again in " + minutes[i] + " min");
  }
  EXPECT_GE(log.count("[DeviceWs] no certificate: refused by the fake authority"), minutes.size());
  EXPECT_EQ(filed(), (std::map<std::string, int>{{"cert-order-failed", 1}}));
}

TEST_F(CertificateManager, AFailedRenewalKeepsServingTheCertificateHeld) {
  const auto held = test::make_test_certificate("device.test");
  test::write_store(store.path(), held, 61 * day);
  authority->script({AuthorityReply{std::nullopt, "refused by the fake authority", false}});
  const std::uint16_t port = start();
  ASSERT_TRUE(log.wait_for("looked at again in 5 min", 10s));
  EXPECT_EQ(
      log.count("[DeviceWs] renewal failed (refused by the fake authority); serving the certificate already held"), 1u);
  EXPECT_EQ(filed(), (std::map<std::string, int>{{"cert-renewal-failed", 1}}));
  EXPECT_EQ(test::probe_tls(port, "-tls1_2").leaf_der, leaf_of(held));
}

TEST_F(CertificateManager, AnOrderThatHangsEndsAtItsLimit) {
  authority->script({AuthorityReply{std::nullopt, "", true}});
  start();
  ASSERT_TRUE(log.wait_for("[DeviceWs] no certificate: the order did not finish within 300s", 10s));
  EXPECT_TRUE(log.wait_for("looked at again in 5 min", 10s));
}

// A stored certificate that cannot be served is no reason to go without one for 60 days.
TEST_F(CertificateManager, AYoungCertificateThatCannotBeLoadedIsReplacedAtOnce) {
  const auto first = test::make_test_certificate("device.test");
  const auto other = test::make_test_certificate("device.test");
  test::write_store(store.path(), {first.chain_pem, other.key_pem}, day);
  const auto issued = test::make_test_certificate("device.test");
  authority->script({AuthorityReply{issued, "", false}});
  const std::uint16_t port = start();
  ASSERT_TRUE(next_look_in(log, 86'400));
  const auto unusable =
      log.matching("the certificate could not be loaded: the certificate and key do not go together: ");
  EXPECT_EQ(unusable.size(), 1u);
  EXPECT_EQ(authority->orders(), 1);
  EXPECT_EQ(filed(), (std::map<std::string, int>{{"cert-unusable", 1}}));
  EXPECT_EQ(test::probe_tls(port, "-tls1_3").leaf_der, leaf_of(issued));
}

TEST_F(CertificateManager, AFreshCertificateThatCannotBeServedEndsTheLookLikeAFailure) {
  const auto first = test::make_test_certificate("device.test");
  const auto other = test::make_test_certificate("device.test");
  authority->script({AuthorityReply{test::TestCertificate{first.chain_pem, other.key_pem}, "", false}});
  start();
  ASSERT_TRUE(log.wait_for("looked at again in", 10s));
  EXPECT_EQ(log.matching("looked at again in").front(), "[DeviceWs] the certificate is looked at again in 5 min");
  EXPECT_EQ(log.count("serving TLS"), 0u);
  EXPECT_EQ(filed(), (std::map<std::string, int>{{"cert-unusable", 1}}));
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
