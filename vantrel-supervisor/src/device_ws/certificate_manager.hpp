// The task that keeps the public listener's certificate: in device-TLS mode it loads or
// orders the certificate for the device's name and installs it in the certificate slot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "supervisor/device_ws/certificate_slot.hpp"
#include "supervisor/device_ws/tls_failure_report.hpp"

namespace vantrel::supervisor::device_ws {

// Made at start, only in device-TLS mode.
struct TlsPlan {
  std::string hostname;
  std::filesystem::path storage_dir;
  std::uint16_t challenge_port = 0;
};

boost::asio::awaitable<void> manage_certificate(TlsPlan plan, bool acme_staging, std::shared_ptr<CertificateSlot> slot,
                                                TlsReporter reporter);

}  // namespace vantrel::supervisor::device_ws
