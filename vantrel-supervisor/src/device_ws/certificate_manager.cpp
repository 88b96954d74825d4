#include "supervisor/device_ws/certificate_manager.hpp"

namespace vantrel::supervisor::device_ws {

// No certificate can be loaded or ordered yet: the slot stays empty, and every public
// connection is closed.
boost::asio::awaitable<void> manage_certificate(TlsPlan, bool, std::shared_ptr<CertificateSlot>, TlsReporter) {
  co_return;
}

}  // namespace vantrel::supervisor::device_ws
