#include "supervisor/device_ws/certificate_order.hpp"

#include <mutex>

#include "supervisor/device_ws/acme_order.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

struct OrderSlot {
  std::mutex lock; // guards `order`
  CertificateOrder order;
};

OrderSlot &order_slot() {
  static OrderSlot slot;
  return slot;
}

boost::asio::awaitable<std::expected<IssuedCertificate, std::string>>
order_from_acme(std::string hostname, std::filesystem::path storage_dir,
                std::uint16_t challenge_port, bool acme_staging) {
  return order_device_certificate(std::move(hostname), std::move(storage_dir),
                                  challenge_port, acme_staging);
}

} // namespace

void use_certificate_order(CertificateOrder order) {
  OrderSlot &slot = order_slot();
  std::lock_guard guard(slot.lock);
  slot.order = std::move(order);
}

CertificateOrder current_certificate_order() {
  OrderSlot &slot = order_slot();
  std::lock_guard guard(slot.lock);
  if (slot.order)
    return slot.order;
  return order_from_acme;
}

} // namespace vantrel::supervisor::device_ws
