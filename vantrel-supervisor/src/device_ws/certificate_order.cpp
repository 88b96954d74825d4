#include "supervisor/device_ws/certificate_order.hpp"

#include <mutex>

namespace vantrel::supervisor::device_ws {
namespace {

struct OrderSlot {
  std::mutex lock;  // guards `order`
  CertificateOrder order;
};

OrderSlot& order_slot() {
  static OrderSlot slot;
  return slot;
}

// No certificate authority is reachable from this build yet.
boost::asio::awaitable<std::expected<IssuedCertificate, std::string>> order_without_authority(std::string,
                                                                                              std::filesystem::path,
                                                                                              std::uint16_t, bool) {
  co_return std::unexpected(std::string("no certificate authority is configured"));
}

}  // namespace

void use_certificate_order(CertificateOrder order) {
  OrderSlot& slot = order_slot();
  std::lock_guard guard(slot.lock);
  slot.order = std::move(order);
}

CertificateOrder current_certificate_order() {
  OrderSlot& slot = order_slot();
  std::lock_guard guard(slot.lock);
  if (slot.order) return slot.order;
  return order_without_authority;
}

}  // namespace vantrel::supervisor::device_ws
