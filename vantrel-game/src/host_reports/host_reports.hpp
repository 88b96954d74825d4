// What the host's reports and backups share: the product API's credentials, this
// device's id, the backups running per server, why the host cancelled one, the
// bookkeeping of server-state reports and the count of report uploads in flight. The
// host makes it once at start-up; every job thread holds shared references to the
// members it needs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vantrel::game::host_reports {

// The product API's base address and the two bearer tokens, copied whole wherever a
// thread needs them.
struct ApiCredentials {
  std::string api_url;
  std::optional<std::string> device_token;
  std::optional<std::string> user_token;

  friend bool operator==(const ApiCredentials&, const ApiCredentials&) = default;
};

// One value and the lock that guards it.
template <class T>
struct Guarded {
  std::mutex lock;  // guards `value`
  T value{};
};

template <class T>
using SharedGuarded = std::shared_ptr<Guarded<T>>;

struct HostReports {
  SharedGuarded<std::optional<ApiCredentials>> credentials = std::make_shared<Guarded<std::optional<ApiCredentials>>>();
  SharedGuarded<std::optional<std::string>> device_id = std::make_shared<Guarded<std::optional<std::string>>>();
  // Server id → the cancel flag of the backup running for it.
  SharedGuarded<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> running_backups =
      std::make_shared<Guarded<std::map<std::string, std::shared_ptr<std::atomic<bool>>>>>();
  // Server id → why the host cancelled its backup.
  SharedGuarded<std::map<std::string, std::string>> cancel_reasons =
      std::make_shared<Guarded<std::map<std::string, std::string>>>();
  // Server id → the generation of the newest server-state report started for it.
  SharedGuarded<std::map<std::string, std::uint64_t>> state_report_generations =
      std::make_shared<Guarded<std::map<std::string, std::uint64_t>>>();
  // Report threads started and not yet finished; the host's exit waits for them.
  std::shared_ptr<std::atomic<std::uint64_t>> jobs_in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
  SharedGuarded<std::uint64_t> state_report_counter = std::make_shared<Guarded<std::uint64_t>>();
};

// True while some server has a backup running.
[[nodiscard]] bool report_state_has_jobs(const HostReports& reports);
[[nodiscard]] std::optional<ApiCredentials> current_credentials(const HostReports& reports);
[[nodiscard]] std::optional<std::string> current_device_id(const HostReports& reports);

}  // namespace vantrel::game::host_reports
