#include "game/host/reports/unsent_backup_reports.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "core/backup/state_body.hpp"
#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/reporting/truncate.hpp"
#include "core/unicode.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_file.hpp"
#include "supervisor/log.hpp"
#include "supervisor/records/key.hpp"
#include "supervisor/records/seal.hpp"

namespace vantrel::game::host_reports {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// Ahead of what is sealed, so that a seal made for another kind of record never passes
// for one of these.
constexpr std::string_view kUnsentSealPurpose = "vantrel unsent backup report 1";
constexpr std::string_view kUnsentSealPrefix = "seal hmac-sha256 ";
constexpr std::string_view kUnsentRecordSuffix = ".report";
// A record's name: the time it was written in nanoseconds (20 digits, so that names sort
// as the records were written), "-", a counter of this process, ".report".
constexpr std::size_t kUnsentTimeDigits = 20;
// What is kept of a failed state's error text (restic's own, which can be long).
constexpr std::size_t kUnsentErrorBytes = 16 * 1024;

std::atomic<std::uint64_t> unsent_counter{0};

std::string unsent_text(const fs::path& path) { return core::unicode::to_valid_utf8(path.native()); }

// The folder as the seal binds it: its path with every link resolved, so that a record
// copied from another host folder is not taken for one of this folder's.
std::optional<std::string> unsent_folder_identity(const fs::path& folder) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(folder.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Clears the key from memory once it has sealed or checked.
struct UnsentKeyWipe {
  supervisor::RecordKey& key;
  ~UnsentKeyWipe() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Nothing when `folder` is a folder of this user's (not a link to one); else why not.
std::optional<std::string> unsent_folder_refusal(const fs::path& folder) {
  struct stat seen {};
  if (::lstat(folder.c_str(), &seen) != 0) {
    return fmt::format("{} cannot be examined: {}", unsent_text(folder), supervisor::file_error_text(errno));
  }
  if (!S_ISDIR(seen.st_mode) || seen.st_uid != ::geteuid()) {
    return fmt::format("{} is not a folder of this user's", unsent_text(folder));
  }
  return std::nullopt;
}

bool unsent_record_name(std::string_view name) {
  if (!name.ends_with(kUnsentRecordSuffix)) return false;
  name.remove_suffix(kUnsentRecordSuffix.size());
  if (name.size() < kUnsentTimeDigits + 2 || name[kUnsentTimeDigits] != '-') return false;
  const auto digits = [](std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(name.substr(0, kUnsentTimeDigits)) && digits(name.substr(kUnsentTimeDigits + 1));
}

std::string unsent_key_trouble(const supervisor::RecordKeyError& failed) {
  if (failed.repair.empty()) return failed.text;
  return fmt::format("{} ({})", failed.text, failed.repair);
}

std::optional<core::backup::BackupState> unsent_state_from(const Value& body) {
  if (!body.is_object()) return std::nullopt;
  core::backup::BackupState state;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto member = body.find(key);
    if (member == body.end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
  };
  const auto operation = text("operation");
  const auto phase = text("state");
  if (!operation || !phase) return std::nullopt;
  if (*operation == "backup") {
    state.operation = core::backup::BackupOperation::backup;
  } else if (*operation == "restore") {
    state.operation = core::backup::BackupOperation::restore;
  } else {
    return std::nullopt;
  }
  if (*phase == "started") {
    state.state = core::backup::BackupPhase::started;
  } else if (*phase == "complete") {
    state.state = core::backup::BackupPhase::complete;
  } else if (*phase == "failed") {
    state.state = core::backup::BackupPhase::failed;
  } else {
    return std::nullopt;
  }
  state.snapshot_id = text("snapshot_id");
  state.error = text("error");
  if (const auto bytes = body.find("bytes"); bytes != body.end() && bytes->is_number_unsigned()) {
    state.bytes = bytes->get<std::uint64_t>();
  }
  for (auto [key, field] :
       {std::pair{"duration_seconds", &state.duration_seconds}, std::pair{"speed_bps", &state.speed_bps}}) {
    if (const auto number = body.find(key); number != body.end() && number->is_number()) *field = number->get<double>();
  }
  return state;
}

// The report a record's text holds when it carries the seal for the folder; else why not.
std::expected<UnsentBackupReport, std::string> unsent_record_report(std::string_view text,
                                                                    const supervisor::RecordKey& key,
                                                                    std::string_view identity) {
  const std::string unsealed = "it does not carry the seal Vantrel puts on the reports it keeps in this folder";
  if (text.size() < 2 || text.back() != '\n') return std::unexpected(unsealed);
  const std::size_t line_end = text.rfind('\n', text.size() - 2);
  if (line_end == std::string_view::npos) return std::unexpected(unsealed);
  const std::string_view record = text.substr(0, line_end + 1);
  std::string_view seal = text.substr(line_end + 1);
  seal.remove_suffix(1);
  if (!seal.starts_with(kUnsentSealPrefix)) return std::unexpected(unsealed);
  seal.remove_prefix(kUnsentSealPrefix.size());
  if (!supervisor::record_seal_matches(key, kUnsentSealPurpose, identity, record, seal)) {
    return std::unexpected(unsealed);
  }
  // Sealed by this program: what follows fails only for a record of another version.
  const std::string unread = "it is not a report this version of Vantrel reads";
  const auto value = core::json::parse_value(record);
  if (!value || !value->is_object()) return std::unexpected(unread);
  const auto server = value->find("serverId");
  const auto device = value->find("deviceId");
  const auto body = value->find("state");
  if (server == value->end() || !server->is_string() || device == value->end() || !device->is_string() ||
      body == value->end()) {
    return std::unexpected(unread);
  }
  auto state = unsent_state_from(*body);
  if (!state) return std::unexpected(unread);
  return UnsentBackupReport{server->get<std::string>(), device->get<std::string>(), std::move(*state)};
}

void remove_unsent(const fs::path& path, std::string_view why) {
  if (::unlink(path.c_str()) == 0) {
    supervisor::log("Removed the kept backup report {}: {}.", unsent_text(path), why);
  } else if (errno != ENOENT) {
    supervisor::log("The kept backup report {} is not used ({}), and cannot be removed: {}", unsent_text(path), why,
                    supervisor::file_error_text(errno));
  }
}

}  // namespace

std::expected<fs::path, std::string> keep_unsent_backup_report(const fs::path& folder,
                                                               const UnsentBackupReport& report) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(
        fmt::format("{} cannot be made: {}", unsent_text(folder), supervisor::file_error_text(errno)));
  }
  if (auto refused = unsent_folder_refusal(folder)) return std::unexpected(std::move(*refused));
  auto key = supervisor::record_key(true);
  if (!key) return std::unexpected(unsent_key_trouble(key.error()));
  const UnsentKeyWipe wipe{*key};
  const auto identity = unsent_folder_identity(folder);
  if (!identity) return std::unexpected(fmt::format("{} cannot be found", unsent_text(folder)));

  core::backup::BackupState state = report.state;
  if (state.error)
    state.error = core::reporting::truncate_text(core::unicode::to_valid_utf8(*state.error), kUnsentErrorBytes);
  if (state.snapshot_id) state.snapshot_id = core::unicode::to_valid_utf8(*state.snapshot_id);
  const Value record{{"deviceId", core::unicode::to_valid_utf8(report.device_id)},
                     {"serverId", core::unicode::to_valid_utf8(report.server_id)},
                     {"state", core::backup::backup_state_body(state, report.server_id).body.get()}};
  const std::string line = core::json::write_compact(record) + "\n";
  const auto seal = supervisor::record_seal(*key, kUnsentSealPurpose, *identity, line);
  if (!seal) return std::unexpected(std::string("its seal could not be computed"));
  const std::string text = fmt::format("{}{}{}\n", line, kUnsentSealPrefix, *seal);
  if (text.size() > kLargestUnsentBackupReport) {
    return std::unexpected(fmt::format("it would take more than {} bytes", kLargestUnsentBackupReport));
  }

  const auto written_at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path path = folder / fmt::format("{:0{}}-{}{}", std::max<std::int64_t>(written_at, 0), kUnsentTimeDigits,
                                             unsent_counter.fetch_add(1), kUnsentRecordSuffix);
  supervisor::AtomicWriteOptions options;
  options.rule = supervisor::FileModeRule::exactly;
  options.mode = 0600;
  if (auto written = supervisor::write_file_atomically(path, text, options); !written) {
    return std::unexpected(
        fmt::format("{} cannot be written: {}", unsent_text(path), supervisor::file_error_text(written.error())));
  }
  return path;
}

std::vector<KeptBackupReport> read_unsent_backup_reports(const fs::path& folder) {
  struct stat seen {};
  if (::lstat(folder.c_str(), &seen) != 0) return {};
  if (auto refused = unsent_folder_refusal(folder)) {
    supervisor::log("The kept backup reports are not read: {}.", *refused);
    return {};
  }
  std::vector<fs::path> records;
  std::error_code error;
  for (fs::directory_iterator entries(folder, error), end; !error && entries != end; entries.increment(error)) {
    const std::string name = entries->path().filename().native();
    // A write cut short (the host was killed in it): no process writes here but this one,
    // which holds the host folder's lock and has written nothing yet.
    if (name.starts_with('.') && name.ends_with(".tmp")) {
      (void)::unlink(entries->path().c_str());
    } else if (unsent_record_name(name)) {
      records.push_back(entries->path());
    }
  }
  if (records.empty()) return {};
  std::sort(records.begin(), records.end());
  if (records.size() > kMostUnsentBackupReports) {
    const auto extra = records.size() - kMostUnsentBackupReports;
    for (std::size_t i = 0; i < extra; ++i) {
      remove_unsent(records[i], fmt::format("only the newest {} are kept", kMostUnsentBackupReports));
    }
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(extra));
  }

  auto key = supervisor::record_key(false);
  if (!key) {
    supervisor::log("The {} kept backup report(s) in {} cannot be checked now, and wait for a later start: {}.",
                    records.size(), unsent_text(folder), unsent_key_trouble(key.error()));
    return {};
  }
  const UnsentKeyWipe wipe{*key};
  const auto identity = unsent_folder_identity(folder);
  if (!identity) return {};
  std::vector<KeptBackupReport> kept;
  for (const auto& path : records) {
    const auto text = supervisor::read_record_file(path, kLargestUnsentBackupReport);
    if (!text) {
      if (text.error() != ENOENT) {
        remove_unsent(path, fmt::format("it cannot be read: {}", supervisor::file_error_text(text.error())));
      }
      continue;
    }
    auto report = unsent_record_report(*text, *key, *identity);
    if (!report) {
      remove_unsent(path, report.error());
      continue;
    }
    kept.push_back(KeptBackupReport{path, std::move(*report)});
  }
  return kept;
}

}  // namespace vantrel::game::host_reports
