#include "supervisor/minecraft_fetch/download_client.hpp"

#include <atomic>
#include <chrono>

namespace vantrel::supervisor {
namespace {

// A cell filled once and then only read, without a lock. The client in it lives as long
// as the process.
struct ClientSlot {
  std::atomic<const std::shared_ptr<http::Client>*> cell{nullptr};
};

ClientSlot& slot(DownloadClientKind kind) {
  static ClientSlot https_only;
  static ClientSlot any_scheme;
  return kind == DownloadClientKind::https_only ? https_only : any_scheme;
}

}  // namespace

http::ClientSettings set_download_user_agent(http::ClientSettings settings) {
  settings.user_agent = "VantrelDesktop/0.1.0";
  return settings;
}

std::expected<std::shared_ptr<http::Client>, std::string> download_client(DownloadClientKind kind) {
  ClientSlot& s = slot(kind);
  if (const auto* held = s.cell.load(std::memory_order_acquire)) return *held;

  http::ClientSettings settings = set_download_user_agent({});
  settings.connect_timeout = std::chrono::seconds(20);
  settings.schemes =
      kind == DownloadClientKind::https_only ? http::SchemeRule::https_only : http::SchemeRule::http_or_https;
  auto built = http::Client::build(std::move(settings));
  if (!built) return std::unexpected("This computer could not start a download.");

  // Two threads may both build; the first one stored stays and the other is dropped.
  auto* fresh = new std::shared_ptr<http::Client>(std::move(*built));
  const std::shared_ptr<http::Client>* expected = nullptr;
  if (!s.cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *expected;
  }
  return *fresh;
}

http::Request build_get_request(std::string_view address) { return build_get_request(http::Method::get, address); }

http::Request build_get_request(http::Method method, std::string_view address) {
  http::Request request;
  request.method = method;
  request.url = std::string(address);
  return request;
}

}  // namespace vantrel::supervisor
