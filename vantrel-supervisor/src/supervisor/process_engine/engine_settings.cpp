#include "supervisor/process_engine/engine_settings.hpp"

namespace vantrel::supervisor {

EngineSettings default_engine_settings() {
  EngineSettings settings;
  settings.stop_plan = default_stop_plan(true);
  return settings;
}

EngineSettings minecraft_engine_settings() {
  EngineSettings settings;
  settings.stop_plan = {{ConsoleStopStep{"stop"}, 8000}, {KillStopStep{}, 0}};
  return settings;
}

}  // namespace vantrel::supervisor
