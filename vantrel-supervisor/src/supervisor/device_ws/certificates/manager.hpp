// The task that keeps the public listener's certificate in device-TLS mode: it serves the
// stored certificate while it is young, orders a new one when there is none or it is due,
// stores what it got, installs it in the certificate slot, and sleeps until the next look.
// Failures are logged, reported once per run of failures, and retried with a growing delay.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "supervisor/device_ws/certificates/ordering.hpp"
#include "supervisor/device_ws/certificates/slot.hpp"
#include "supervisor/device_ws/tls/failure_report.hpp"

namespace vantrel::supervisor::device_ws {

// Made at start, only in device-TLS mode.
struct TlsPlan {
  std::string hostname;
  std::filesystem::path storage_dir;
  std::uint16_t challenge_port = 0;
};

// A certificate this old (in seconds) is due for renewal.
inline constexpr std::uint64_t certificate_renewal_age = 5'184'000;

// The wait after the n-th unsuccessful look in a row (n from 1), in seconds: 300 doubling
// up to 21,600.
[[nodiscard]] std::uint64_t certificate_retry_delay(std::uint32_t failures);

// Never ends on its own; it is dropped with the server's runtime.
boost::asio::awaitable<void> manage_certificate(TlsPlan plan, bool acme_staging, std::shared_ptr<CertificateSlot> slot,
                                                TlsReporter reporter, CertificateOrder order);

}  // namespace vantrel::supervisor::device_ws
