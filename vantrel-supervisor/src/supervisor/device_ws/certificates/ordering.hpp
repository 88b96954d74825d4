// What the certificate manager orders a certificate with: one ordering attempt for the
// device's name, answering the new certificate or a one-line error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace vantrel::supervisor::device_ws {

struct IssuedCertificate {
  std::string chain_pem;        // as the authority delivered it, leaf first
  std::string key_pem;          // PKCS#8, label "PRIVATE KEY"
  std::uint64_t issued_at = 0;  // seconds since 1970, when the chain arrived
};

using CertificateOrder = std::function<boost::asio::awaitable<std::expected<IssuedCertificate, std::string>>(
    std::string hostname, std::filesystem::path storage_dir, std::uint16_t challenge_port, bool acme_staging)>;

// The order servers started from now on use: `order`, or the ACME order when empty. Tests
// put a fake authority here.
void use_certificate_order(CertificateOrder order);
[[nodiscard]] CertificateOrder current_certificate_order();

}  // namespace vantrel::supervisor::device_ws
