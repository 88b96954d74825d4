#include "supervisor/device_ws/certificates/manager.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "supervisor/device_ws/certificates/store.hpp"
#include "supervisor/device_ws/log.hpp"
#include "supervisor/device_ws/timings.hpp"
#include "supervisor/device_ws/tls/server_config.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;

// Signed, so that times computed from them stay signed.
constexpr std::int64_t order_limit_seconds = 300;
constexpr std::int64_t longest_sleep_seconds = 86'400;

std::uint64_t wall_clock_seconds() {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return since_epoch < 0 ? 0 : static_cast<std::uint64_t>(since_epoch);
}

// Seconds since the issue; 0 for an issue time in the future.
std::uint64_t certificate_age(const StoredCertificate& certificate) {
  const std::uint64_t now = wall_clock_seconds();
  return now > certificate.issued_at ? now - certificate.issued_at : 0;
}

bool is_young(const StoredCertificate& certificate) { return certificate_age(certificate) < certificate_renewal_age; }

// The manager's state between looks, and what one look decides.
struct ManagerState {
  TlsPlan plan;
  std::shared_ptr<CertificateSlot> slot;
  TlsReporter reporter;
  std::uint32_t failures = 0;
  bool may_report = true;   // `failures` was 0 when the look began
  std::uint64_t delay = 0;  // seconds until the next look

  void report(std::string_view code, bool is_error, std::string_view message) const {
    if (may_report && reporter) reporter(code, is_error, message);
  }

  void back_off() {
    ++failures;
    delay = certificate_retry_delay(failures);
  }

  // Sets the next look by the certificate's age.
  void schedule_by_age(const StoredCertificate& certificate) {
    if (is_young(certificate)) {
      failures = 0;
      delay = certificate_renewal_age - certificate_age(certificate);
    } else {
      back_off();
    }
  }

  // Builds and installs the configuration; false (after logging and reporting) when the
  // certificate cannot be turned into one.
  bool install(const StoredCertificate& certificate) {
    auto config = make_tls_server_config(certificate.chain, certificate.key);
    if (!config) {
      const std::string message = "the certificate could not be loaded: " + config.error();
      device_ws_log_warn("{}", message);
      report("cert-unusable", false, message);
      return false;
    }
    device_ws_log_info("serving TLS for {}", plan.hostname);
    slot->install(std::move(*config));
    return true;
  }
};

// The order, dropped where it stands when the limit passes first.
asio::awaitable<std::expected<IssuedCertificate, std::string>> order_within_limit(const CertificateOrder& order,
                                                                                  const TlsPlan& plan, bool staging,
                                                                                  std::chrono::microseconds second) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, second * order_limit_seconds);
  try {
    auto outcome = co_await (order(plan.hostname, plan.storage_dir, plan.challenge_port, staging) ||
                             limit.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  } catch (const std::exception& failure) {
    co_return std::unexpected(std::string(failure.what()));
  }
  co_return std::unexpected(std::string("the order did not finish within 300s"));
}

// Sleeps until `delay` seconds of the schedule have passed on the wall clock, in steps of
// at most a day, so that a clock set forward is noticed by the end of the current step.
asio::awaitable<void> wait_for_next_look(std::uint64_t delay, std::chrono::microseconds second) {
  device_ws_log_info("the certificate is looked at again in {} min", delay / 60);
  const auto deadline = std::chrono::system_clock::now() + second * static_cast<std::int64_t>(delay);
  asio::steady_timer sleep(co_await asio::this_coro::executor);
  for (;;) {
    const auto left = deadline - std::chrono::system_clock::now();
    if (left <= std::chrono::system_clock::duration::zero()) break;
    sleep.expires_after(std::min<std::chrono::system_clock::duration>(left, second * longest_sleep_seconds));
    co_await sleep.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

std::uint64_t certificate_retry_delay(std::uint32_t failures) {
  const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
  return std::min<std::uint64_t>(300ULL << doublings, 21'600);
}

asio::awaitable<void> manage_certificate(TlsPlan plan, bool acme_staging, std::shared_ptr<CertificateSlot> slot,
                                         TlsReporter reporter, CertificateOrder order) {
  const std::chrono::microseconds second = device_ws_timings().certificate_second;
  ManagerState state{std::move(plan), std::move(slot), std::move(reporter)};
  for (;;) {
    state.may_report = state.failures == 0;
    std::optional<StoredCertificate> held = load_certificate_store(state.plan.storage_dir);
    bool settled = false;
    if (!held) {
      device_ws_log_info("no certificate stored — ordering one");
    } else if (is_young(*held)) {
      device_ws_log_info("the stored certificate is still fresh");
      if (state.install(*held)) {
        state.schedule_by_age(*held);
        settled = true;
      } else {
        // A stored certificate that cannot be served counts as none: waiting for its
        // renewal age would leave the listener without one for up to 60 days.
        held.reset();
      }
    } else {
      device_ws_log_info("the stored certificate is due for renewal");
    }

    if (!settled) {
      auto outcome = co_await order_within_limit(order, state.plan, acme_staging, second);
      if (outcome) {
        const StoredCertificate fresh{std::move(outcome->chain_pem), std::move(outcome->key_pem), outcome->issued_at};
        if (auto stored = store_certificate(state.plan.storage_dir, fresh); !stored) {
          const std::string message = "the new certificate was not stored: " + stored.error();
          device_ws_log_warn("{}", message);
          state.report("cert-not-stored", true, message);
        }
        // A new certificate that cannot be served ends the look like a failed order.
        if (state.install(fresh)) {
          state.schedule_by_age(fresh);
        } else {
          state.back_off();
        }
      } else if (held) {
        const std::string message =
            fmt::format("renewal failed ({}); serving the certificate already held", outcome.error());
        device_ws_log_warn("{}", message);
        state.report("cert-renewal-failed", true, message);
        state.install(*held);
        state.schedule_by_age(*held);
      } else {
        const std::string message = "no certificate: " + outcome.error();
        device_ws_log_warn("{}", message);
        state.report("cert-order-failed", false, message);
        state.back_off();
      }
    }
    co_await wait_for_next_look(state.delay, second);
  }
}

}  // namespace vantrel::supervisor::device_ws
