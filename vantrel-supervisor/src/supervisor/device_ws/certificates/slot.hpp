// The TLS server configuration that public connections are served with. The certificate
// manager replaces it; the public listener takes a share of it for each connection, which
// keeps that configuration for its whole life.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/ssl/context.hpp>

namespace vantrel::supervisor::device_ws {

class CertificateSlot {
 public:
  // The configuration in force, or null before the first certificate.
  [[nodiscard]] std::shared_ptr<boost::asio::ssl::context> current() const {
    std::shared_lock guard(lock_);
    return config_;
  }

  void install(std::shared_ptr<boost::asio::ssl::context> config) {
    std::unique_lock guard(lock_);
    config_ = std::move(config);
  }

 private:
  mutable std::shared_mutex lock_;  // guards `config_`
  std::shared_ptr<boost::asio::ssl::context> config_;
};

}  // namespace vantrel::supervisor::device_ws
