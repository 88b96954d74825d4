#include "support/importer_run.hpp"

#include <algorithm>

namespace vantrel::test {

namespace wi = core::engine::world_import;

wi::WorldPick pick_of(const std::map<std::string, std::string>& files, std::vector<std::string> order) {
  if (order.empty()) {
    for (const auto& [path, bytes] : files) order.push_back(path);
  }
  wi::WorldPick pick;
  for (const std::string& path : order) {
    auto found = files.find(path);
    pick.entries.push_back(wi::PickEntry{path, found == files.end() ? 0 : found->second.size()});
  }
  return pick;
}

ImporterRun run_importer(wi::ImportFunction import_world, wi::WorldPick pick,
                         const std::map<std::string, std::string>& files, const wi::ImportOptions& options) {
  ImporterRun run;
  for (int call = 0; call < 4; ++call) {
    run.outcome = import_world(pick, options);
    const auto* need = std::get_if<wi::import_outcome::NeedFiles>(&run.outcome);
    if (need == nullptr) return run;
    run.rounds.push_back(need->requests);
    for (const wi::FileRequest& request : need->requests) {
      if (pick.contents.contains(request.path)) continue;
      auto found = files.find(request.path);
      std::string bytes = found == files.end() ? std::string() : found->second;
      if (bytes.size() > request.max_bytes) bytes.resize(request.max_bytes);
      pick.contents.emplace(request.path, std::move(bytes));
    }
  }
  return run;
}

}  // namespace vantrel::test
