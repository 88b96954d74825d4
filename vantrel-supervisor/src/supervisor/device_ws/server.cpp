#include "supervisor/device_ws/server.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "supervisor/device_ws/admission/caps.hpp"
#include "supervisor/device_ws/admission/waiting_places.hpp"
#include "supervisor/device_ws/connection/listeners.hpp"
#include "supervisor/device_ws/runtime/async_runtime.hpp"
#include "supervisor/device_ws/runtime/stop_signal.hpp"
#include "supervisor/device_ws/timings.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace asio = boost::asio;

constexpr std::size_t device_ws_worker_threads = 2;

struct RunningDeviceWs {
  std::unique_ptr<DeviceWsRuntime> runtime;
  std::optional<StopSignalSender> stop;
  std::weak_ptr<WaitingPlaces> tls_handshakes;
  std::weak_ptr<WaitingPlaces> waiting_to_authenticate;
};

struct DeviceWsSlot {
  std::mutex lock;  // guards the members below
  // Set when a start failed while holding the lock; the slot is then never used again.
  bool poisoned = false;
  std::unique_ptr<RunningDeviceWs> running;
};

DeviceWsSlot& device_ws_slot() {
  static DeviceWsSlot slot;
  return slot;
}

std::expected<StartedPorts, std::string> start_locked(DeviceWsSlot& slot, DeviceSocketConfig config) {
  if (slot.running) return std::unexpected(std::string("the device websocket is already running"));
  auto runtime = DeviceWsRuntime::start(device_ws_worker_threads);
  if (!runtime) return std::unexpected(fmt::format("the device websocket could not start: {}", runtime.error()));
  // From here on, leaving early drops the runtime, which shuts it down and closes
  // whatever listener was bound.
  auto local = open_loopback_listener((*runtime)->io(), config.port);
  if (!local) return std::unexpected(fmt::format("the device websocket could not bind: {}", local.error().message()));
  boost::system::error_code error;
  const auto local_address = local->local_endpoint(error);
  if (error) return std::unexpected(fmt::format("the device websocket has no address: {}", error.message()));
  auto public_listener = open_loopback_listener((*runtime)->io(), 0);
  if (!public_listener) {
    return std::unexpected(fmt::format("the TLS listener could not bind: {}", public_listener.error().message()));
  }
  const auto public_address = public_listener->local_endpoint(error);
  if (error) return std::unexpected(fmt::format("the TLS listener has no address: {}", error.message()));

  StopSignal stop = make_stop_signal((*runtime)->gate());
  PublicListenerSetup setup;
  if (!config.gateway_tls && config.hostname && config.storage_dir && config.challenge_port) {
    setup.plan = TlsPlan{*config.hostname, *config.storage_dir, *config.challenge_port};
  }
  setup.report_context = config.report_context;
  if (!config.storage_dir) setup.missing_settings.emplace_back("storageDir");
  if (!config.challenge_port) setup.missing_settings.emplace_back("challengePort");
  setup.gateway_tls = config.gateway_tls;
  setup.has_hostname = config.hostname.has_value();
  setup.acme_staging = config.acme_staging;
  setup.proxy_header = config.proxy_header;
  auto shared = std::make_shared<DeviceWsShared>(std::move(config), admission_caps(), (*runtime)->gate());

  asio::io_context& io = (*runtime)->io();
  asio::co_spawn(asio::make_strand(io), run_plain_listener(std::move(*local), shared), asio::detached);
  asio::co_spawn(asio::make_strand(io),
                 run_device_ws_server(std::move(*public_listener), std::move(setup), shared, std::move(stop.receiver)),
                 asio::detached);
  slot.running = std::make_unique<RunningDeviceWs>();
  slot.running->runtime = std::move(*runtime);
  slot.running->stop.emplace(std::move(stop.sender));
  slot.running->tls_handshakes = shared->tls_handshakes;
  slot.running->waiting_to_authenticate = shared->waiting_to_authenticate;
  return StartedPorts{local_address.port(), public_address.port()};
}

}  // namespace

std::expected<StartedPorts, std::string> start_device_ws(DeviceSocketConfig config) {
  DeviceWsSlot& slot = device_ws_slot();
  std::lock_guard guard(slot.lock);
  if (slot.poisoned) return std::unexpected(std::string("the device websocket lock is poisoned"));
  try {
    return start_locked(slot, std::move(config));
  } catch (...) {
    slot.poisoned = true;
    throw;
  }
}

void stop_device_ws() {
  std::unique_ptr<RunningDeviceWs> running;
  {
    DeviceWsSlot& slot = device_ws_slot();
    std::lock_guard guard(slot.lock);
    if (slot.poisoned) return;
    running = std::move(slot.running);
  }
  if (!running) return;
  running->stop.reset();  // fires the signal
  running->runtime->shut_down(device_ws_timings().shutdown_limit);
}

bool device_ws_slot_filled() {
  DeviceWsSlot& slot = device_ws_slot();
  std::lock_guard guard(slot.lock);
  return !slot.poisoned && slot.running != nullptr;
}

bool spawn_in_running_device_ws(std::function<asio::awaitable<void>()> task) {
  DeviceWsSlot& slot = device_ws_slot();
  std::lock_guard guard(slot.lock);
  if (slot.poisoned || !slot.running) return false;
  asio::co_spawn(asio::make_strand(slot.running->runtime->io()), task(), asio::detached);
  return true;
}

std::optional<HeldPlaces> held_places_in_running_device_ws() {
  std::shared_ptr<WaitingPlaces> handshakes;
  std::shared_ptr<WaitingPlaces> authenticating;
  {
    DeviceWsSlot& slot = device_ws_slot();
    std::lock_guard guard(slot.lock);
    if (slot.poisoned || !slot.running) return std::nullopt;
    handshakes = slot.running->tls_handshakes.lock();
    authenticating = slot.running->waiting_to_authenticate.lock();
  }
  HeldPlaces held;
  if (handshakes) held.tls_handshakes = handshakes->taken();
  if (authenticating) held.waiting_to_authenticate = authenticating->taken();
  return held;
}

}  // namespace vantrel::supervisor::device_ws
