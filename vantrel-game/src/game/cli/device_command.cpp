#include "game/cli/device_command.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "game/storage/storage_move.hpp"
#include "game/storage/storage_report.hpp"
#include "supervisor/executor/native_runtime.hpp"
#include "supervisor/files/read_file.hpp"
#include "supervisor/files/write_all.hpp"

namespace vantrel::game::cli {

using core::json::quoted_literal;

const std::string_view device_usage_text = R"(vantrel-game device health|probe|install|storage|move [options]

health and probe say whether the runtime folder's own tools (Java, the tunnel proxy,
restic) are in place and which install steps are missing; install puts them there
from the application's resources; storage reports disk use; move relocates the whole
installation to another folder. Every result is one JSON line.

Options:
  --root <folder>         The runtime folder (required by probe and install)
  --resources <folder>    The application's resources that carry the tools
  --step <name>           install only this step: extractJava, extractWireproxy,
                          extractRestic or verifyJava (may be repeated)
  --from <folder>         move: the installation folder now
  --to <folder>           move: the folder to move it to)";

std::expected<DeviceOptions, std::string> read_device_options(const std::vector<std::string>& args) {
  DeviceOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    std::optional<std::string>* single = nullptr;
    if (option == "--root") {
      single = &options.root;
    } else if (option == "--resources") {
      single = &options.resources;
    } else if (option == "--from") {
      single = &options.from;
    } else if (option == "--to") {
      single = &options.to;
    } else if (option != "--step") {
      return std::unexpected(fmt::format("device does not take {}.", quoted_literal(option)));
    }
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value.", option));
    const std::string& value = args[++i];
    if (single != nullptr) {
      *single = value;
    } else {
      options.steps.push_back(value);
    }
  }
  return options;
}

namespace {

namespace fs = std::filesystem;
using core::json::Value;

// One result object as one compact line on standard output.
bool print_device_line(const Value& object) {
  return supervisor::write_all(1, core::json::write_compact(object) + "\n");
}

std::expected<void, std::string> print_device_result(const Value& object) {
  if (!print_device_line(object)) return std::unexpected(std::string("Standard output could not be written."));
  return {};
}

// The final object of a failed install or move: the process ends here with status 1 and
// nothing on standard error, the object being the whole answer.
[[noreturn]] void end_with_failure_object(const Value& object) {
  (void)print_device_line(object);
  std::exit(1);
}

Value text_array(const std::vector<std::string>& texts) {
  Value array = Value::array();
  for (const std::string& text : texts) array.push_back(text);
  return array;
}

// The install step running now, for the failure object of an install.
struct InstallStatus {
  std::mutex lock;
  std::string step;  // guarded by lock; empty until the first step starts

  void set(std::string_view name) {
    std::lock_guard guard(lock);
    step = name;
  }
  std::string get() {
    std::lock_guard guard(lock);
    return step;
  }
};

std::expected<void, std::string> device_health(const DeviceOptions& options) {
  std::vector<std::string> problems;
  bool repairable = false;
  struct stat status {};
  if (!options.root) {
    problems.emplace_back("installPathUnset");
  } else if (::stat(options.root->c_str(), &status) != 0) {
    problems.emplace_back("installPathMissing");
  } else {
    repairable = true;
    for (supervisor::RuntimeTool tool : supervisor::runtime_tools) {
      if (!supervisor::runtime_tool_missing(*options.root, tool)) continue;
      switch (tool) {
        case supervisor::RuntimeTool::java: problems.emplace_back("javaMissing"); break;
        case supervisor::RuntimeTool::wireproxy: problems.emplace_back("wireproxyMissing"); break;
        case supervisor::RuntimeTool::restic: problems.emplace_back("resticMissing"); break;
      }
    }
  }
  Value health = Value::object();
  health["healthy"] = problems.empty();
  health["problems"] = text_array(problems);
  health["repairable"] = repairable;
  return print_device_result(health);
}

supervisor::RuntimeLocations device_locations(const DeviceOptions& options) {
  supervisor::RuntimeLocations locations;
  locations.root = *options.root;
  if (options.resources) locations.resources = fs::path(*options.resources);
  return locations;
}

std::expected<void, std::string> device_probe(const DeviceOptions& options) {
  const auto missing = supervisor::missing_runtime_tools(device_locations(options));
  Value probe = Value::object();
  probe["ready"] = !missing.has_value();
  probe["steps"] = text_array(missing.value_or(std::vector<std::string>{}));
  return print_device_result(probe);
}

// The steps named with --step, each reported before it runs; the first failure ends them.
std::expected<void, std::string> run_install_steps(const DeviceOptions& options,
                                                   const std::function<void(std::string_view)>& progress) {
  const fs::path root = *options.root;
  const fs::path resources = *options.resources;
  for (const std::string& step : options.steps) {
    progress(step);
    if (step == supervisor::verify_java_step) {
      auto verified = supervisor::verify_java_runtime(root);
      if (!verified) return std::unexpected(std::move(verified.error()));
      continue;
    }
    bool known = false;
    for (supervisor::RuntimeTool tool : supervisor::runtime_tools) {
      if (step != supervisor::runtime_tool_step(tool)) continue;
      known = true;
      if (auto installed = supervisor::install_runtime_tool(root, resources, tool); !installed) return installed;
    }
    if (!known) return std::unexpected(fmt::format("device install has no step {}.", quoted_literal(step)));
  }
  return {};
}

std::expected<void, std::string> device_install(const DeviceOptions& options) {
  if (!options.steps.empty() && !options.resources) {
    return std::unexpected(std::string("device install needs --resources."));
  }
  InstallStatus status;
  const auto progress = [&status](std::string_view step) {
    status.set(step);
    Value line = Value::object();
    line["step"] = step;
    // A reader that went away must not stop an install half-way.
    (void)print_device_line(line);
  };
  const auto installed = options.steps.empty() ? supervisor::install_runtime(device_locations(options), progress)
                                               : run_install_steps(options, progress);
  if (!installed) {
    Value failure = Value::object();
    failure["done"] = false;
    failure["error"] = installed.error();
    failure["step"] = status.get();
    end_with_failure_object(failure);
  }
  Value done = Value::object();
  done["done"] = true;
  if (auto version = supervisor::verify_java_runtime(*options.root)) {
    done["javaVersion"] = *version;
  } else {
    done["javaVersion"] = nullptr;
  }
  return print_device_result(done);
}

std::expected<void, std::string> device_storage(const DeviceOptions& options) {
  std::optional<std::string> mounts;
  if (auto text = supervisor::read_whole_file("/proc/self/mounts")) mounts = std::move(*text);
  std::optional<fs::path> root;
  if (options.root) root = *options.root;
  auto report = storage::storage_report(root, mounts);
  if (!report) return std::unexpected(report.error());
  return print_device_result(*report);
}

std::expected<void, std::string> device_move(const DeviceOptions& options) {
  if (!options.from || !options.to) return std::unexpected(std::string("device move needs --from and --to."));
  const auto moved =
      storage::move_storage(*options.from, *options.to, [](std::uint32_t percent, std::string_view label) {
        Value line = Value::object();
        line["label"] = label;
        line["percent"] = percent;
        // A reader that went away must not stop a move half-way.
        (void)print_device_line(line);
      });
  if (!moved) {
    Value failure = Value::object();
    failure["error"] = moved.error();
    failure["success"] = false;
    end_with_failure_object(failure);
  }
  Value success = Value::object();
  success["success"] = true;
  return print_device_result(success);
}

}  // namespace

std::expected<void, std::string> cli_device(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(std::string("device needs health, probe, install, storage or move."));
  const std::string& subcommand = args.front();
  auto options = read_device_options(std::vector<std::string>(args.begin() + 1, args.end()));
  if (!options) return std::unexpected(options.error());
  if (subcommand == "move") return device_move(*options);
  if (subcommand == "health") return device_health(*options);
  if (subcommand == "storage") return device_storage(*options);
  if (!options->root) return std::unexpected(std::string("--root is required."));
  if (subcommand == "probe") return device_probe(*options);
  if (subcommand == "install") return device_install(*options);
  return std::unexpected(fmt::format("device does not know {}.", quoted_literal(subcommand)));
}

}  // namespace vantrel::game::cli
