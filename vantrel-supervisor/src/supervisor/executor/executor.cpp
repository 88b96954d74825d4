#include "supervisor/executor/executor.hpp"

#include <cstdlib>

#include "core/unicode.hpp"
#include "supervisor/log.hpp"

namespace vantrel::supervisor {

std::optional<std::vector<std::string>> NativeExecutor::missing_runtime_tools(const RuntimeLocations& locations) const {
  return supervisor::missing_runtime_tools(locations);
}

std::expected<void, std::string> NativeExecutor::install_runtime(const RuntimeLocations& locations,
                                                                 const RuntimeProgress& progress) {
  return supervisor::install_runtime(locations, progress);
}

std::expected<void, std::string> NativeExecutor::install_runtime_again(const RuntimeLocations& locations,
                                                                       const RuntimeProgress& progress) {
  return supervisor::install_runtime(locations, progress);
}

std::expected<GameProcess, std::string> NativeExecutor::spawn_game_process(ProcessSpec spec) {
  return supervisor::spawn_game_process(std::move(spec));
}

std::shared_ptr<ProcessEngine> select_executor(ProcessLaunch launch, EngineSettings settings) {
  const char* chosen = std::getenv(std::string(executor_variable).c_str());
  if (chosen != nullptr) {
    const std::string_view value(chosen);
    // A value that is not text cannot name an executor either; it is passed
    // over silently.
    if (!value.empty() && value != "native" && core::unicode::is_valid_utf8(value)) {
      log("VANTREL_EXECUTOR={} is not an executor this build has; using native", value);
    }
  }
  auto engine = std::make_shared<ProcessEngine>();
  engine->launch = std::move(launch);
  engine->settings = std::move(settings);
  engine->executor = std::make_shared<NativeExecutor>();
  engine->slot = std::make_shared<ProcessSlot>();
  return engine;
}

std::shared_ptr<ProcessEngine> make_default_engine(ProcessLaunch launch) {
  return select_executor(std::move(launch), default_engine_settings());
}

}  // namespace vantrel::supervisor
