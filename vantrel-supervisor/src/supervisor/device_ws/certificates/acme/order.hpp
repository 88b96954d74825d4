// One certificate order for the device's name from Let's Encrypt: the stored
// ACME account (or a new one), a one-name order, the HTTP-01 answers served on
// the loopback challenge port while the authority validates, finalisation with
// a fresh key, and the chain.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "supervisor/device_ws/certificates/acme/poll.hpp"
#include "supervisor/device_ws/certificates/ordering.hpp"

namespace vantrel::supervisor::device_ws {

inline constexpr std::string_view acme_production_directory = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view acme_staging_directory = "https://acme-staging-v02.api.letsencrypt.org/directory";

struct AcmeDirectories {
  std::string production;
  std::string staging;
};

// Orders from here on go to `directories`, or to Let's Encrypt with nothing.
// Only test code sets it, beside the test network.
void use_acme_directories(std::optional<AcmeDirectories> directories);

// One complete attempt; the error is one line. Writes nothing but
// "account.json" in the storage folder. The clock paces the two polls (real
// time when absent).
[[nodiscard]] boost::asio::awaitable<std::expected<IssuedCertificate, std::string>> order_device_certificate(
    std::string hostname, std::filesystem::path storage_dir, std::uint16_t challenge_port, bool acme_staging,
    std::optional<AcmePollClock> clock = std::nullopt);

}  // namespace vantrel::supervisor::device_ws
