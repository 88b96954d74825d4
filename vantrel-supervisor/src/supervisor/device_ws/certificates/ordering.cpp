#include "supervisor/device_ws/certificates/ordering.hpp"

#include "supervisor/device_ws/certificates/acme/order.hpp"
#include "supervisor/threads/process_setting.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

ProcessSetting<CertificateOrder> &certificate_order_setting() {
  static ProcessSetting<CertificateOrder> setting;
  return setting;
}

boost::asio::awaitable<std::expected<IssuedCertificate, std::string>> order_from_acme(std::string hostname,
                                                                                      std::filesystem::path storage_dir,
                                                                                      std::uint16_t challenge_port,
                                                                                      bool acme_staging) {
  return order_device_certificate(std::move(hostname), std::move(storage_dir), challenge_port, acme_staging);
}

}  // namespace

void use_certificate_order(CertificateOrder order) { certificate_order_setting().set(std::move(order)); }

CertificateOrder current_certificate_order() {
  if (CertificateOrder order = certificate_order_setting().get()) return order;
  return order_from_acme;
}

}  // namespace vantrel::supervisor::device_ws
