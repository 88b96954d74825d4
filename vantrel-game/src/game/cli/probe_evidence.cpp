#include "game/cli/probe_evidence.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/json/write.hpp"
#include "supervisor/files/write_file.hpp"

namespace vantrel::game::cli {

std::filesystem::path default_evidence_folder(bool under_translation) {
  return under_translation ? "evidence/linux-x64-apple-container" : "evidence/linux-x64";
}

bool events_contain(const std::vector<core::json::Value>& events, std::string_view name) {
  for (const auto& event : events) {
    if (!event.is_object()) continue;
    auto kind = event.find("event");
    if (kind != event.end() && kind->is_string() && kind->get_ref<const std::string&>() == name) return true;
  }
  return false;
}

core::json::Value probe_evidence_value(const std::vector<core::json::Value>& events, bool failed,
                                       const EvidenceInput& input) {
  bool ready = events_contain(events, "server-started");
  bool stopped = events_contain(events, "server-stopped");
  // json::Value keeps object members in byte order, which is the file's order.
  core::json::Value evidence = core::json::Value::object();
  evidence["events"] = core::json::Value::array();
  for (const auto& event : events) evidence["events"].push_back(event);
  evidence["game"] = input.game;
  evidence["guest"] = input.under_translation
                          ? core::json::Value{{"kind", "apple-container"}, {"translator", "rosetta"}}
                          : core::json::Value(nullptr);
  evidence["host"] = "linux-x64";
  evidence["network"] = input.network;
  evidence["ok"] = ready && stopped && !failed && !input.cut_short;
  if (input.cut_short) evidence["reason"] = *input.cut_short;
  evidence["ready"] = ready;
  evidence["stopped"] = stopped;
  evidence["unverified"] =
      core::json::Value::array({"world persistence after restart", "writes outside the server directory",
                                "gateway reachability", "unsupported player-query formats"});
  return evidence;
}

std::expected<void, std::string> write_probe_evidence(TerminalWatch& watch, const EvidenceInput& input) {
  bool failed = watch.failed.load();
  core::json::Value evidence;
  {
    std::lock_guard guard(watch.log_lock);
    evidence = probe_evidence_value(watch.log.entries(), failed, input);
  }
  std::filesystem::path folder = input.evidence_folder ? std::filesystem::path(*input.evidence_folder)
                                                       : default_evidence_folder(input.under_translation);
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error || !std::filesystem::is_directory(folder, error)) {
    return std::unexpected(std::string("The evidence folder could not be created."));
  }
  if (!supervisor::write_whole_file(folder / "probe.json", core::json::write_pretty(evidence))) {
    return std::unexpected(std::string("Probe evidence could not be saved."));
  }
  if (input.cut_short) return std::unexpected(fmt::format("The run was {}, so it has not passed.", *input.cut_short));
  if (!evidence["ready"].get<bool>() || !evidence["stopped"].get<bool>()) {
    return std::unexpected(std::string("The game did not complete the readiness and stop checks."));
  }
  if (failed) return std::unexpected(std::string("The game operation failed; see the reported error."));
  return {};
}

}  // namespace vantrel::game::cli
