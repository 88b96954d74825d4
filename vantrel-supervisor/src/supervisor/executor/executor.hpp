// The process engine of one server run: what to launch, how to supervise it,
// the executor that starts it, the slot where the running child is recorded and
// the owned tree it joins. The executor is an interface with one kind in this
// build, `native`, which runs game servers as processes of this computer and
// installs the runtimes the desktop application ships.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor/executor/native_runtime.hpp"
#include "supervisor/job/spawn.hpp"
#include "supervisor/job/tree.hpp"
#include "supervisor/process_engine/engine_settings.hpp"
#include "supervisor/process_engine/process_slot.hpp"

namespace vantrel::supervisor {

// What to run; the fields mean what the ProcessSpec fields of the same names
// mean.
struct ProcessLaunch {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env_remove;
  std::map<std::string, std::string> env;
};

// Called with a step name ("extractJava", ..., "verifyJava") before the step
// starts.
using RuntimeProgress = std::function<void(std::string_view step)>;

class Executor {
 public:
  virtual ~Executor() = default;
  [[nodiscard]] virtual std::string executor_name() const = 0;
  [[nodiscard]] virtual std::string executor_platform() const = 0;
  // The install steps the runtime folder needs, or absent when it is up to
  // date.
  [[nodiscard]] virtual std::optional<std::vector<std::string>> missing_runtime_tools(
      const RuntimeLocations& locations) const = 0;
  [[nodiscard]] virtual std::expected<void, std::string> install_runtime(const RuntimeLocations& locations,
                                                                         const RuntimeProgress& progress) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> install_runtime_again(const RuntimeLocations& locations,
                                                                               const RuntimeProgress& progress) = 0;
  [[nodiscard]] virtual std::expected<GameProcess, std::string> spawn_game_process(ProcessSpec spec) = 0;
};

// Game servers as ordinary processes of this computer. Holds no state.
class NativeExecutor final : public Executor {
 public:
  [[nodiscard]] std::string executor_name() const override { return "native"; }
  [[nodiscard]] std::string executor_platform() const override { return "linux-x64"; }
  [[nodiscard]] std::optional<std::vector<std::string>> missing_runtime_tools(
      const RuntimeLocations& locations) const override;
  [[nodiscard]] std::expected<void, std::string> install_runtime(const RuntimeLocations& locations,
                                                                 const RuntimeProgress& progress) override;
  [[nodiscard]] std::expected<void, std::string> install_runtime_again(const RuntimeLocations& locations,
                                                                       const RuntimeProgress& progress) override;
  [[nodiscard]] std::expected<GameProcess, std::string> spawn_game_process(ProcessSpec spec) override;
};

// Built once per run and shared by the runner's job thread, the process monitor
// and the console and statistics requests. Only `slot` changes during the run,
// under its lock.
struct ProcessEngine {
  ProcessLaunch launch;
  EngineSettings settings;
  std::shared_ptr<Executor> executor;
  std::shared_ptr<ProcessSlot> slot;
  std::shared_ptr<GameJob> job;  // null: the start makes a new tree for the child
};

inline constexpr std::string_view executor_variable = "VANTREL_EXECUTOR";

// An engine with the executor that VANTREL_EXECUTOR names (unset, empty or
// "native": native; anything else is warned about and native is used), an empty
// slot and no job.
[[nodiscard]] std::shared_ptr<ProcessEngine> select_executor(ProcessLaunch launch, EngineSettings settings);

// select_executor with default_engine_settings().
[[nodiscard]] std::shared_ptr<ProcessEngine> make_default_engine(ProcessLaunch launch);

}  // namespace vantrel::supervisor
