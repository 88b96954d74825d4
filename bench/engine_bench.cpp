// The per-start work of the descriptor engine on a realistic descriptor (a dedicated
// server downloaded directly, with world, player and text settings): judging the
// player's values, rendering the configuration keys and building the launch line.
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/invocation.hpp"
#include "core/engine/setting_values.hpp"
#include "core/engine/template.hpp"
#include "core/json/parse.hpp"

namespace {

using namespace vantrel::core;

descriptor::GameDescriptor fixture_descriptor() {
  std::ifstream in(std::string(VANTREL_SOURCE_ROOT) + "/vantrel-core/tests/data/descriptors/direct.json");
  std::stringstream text;
  text << in.rdbuf();
  auto value = json::parse_value(text.str());
  if (!value) throw std::runtime_error(value.error().text());
  auto read = descriptor::deserialize_game_descriptor(std::move(*value));
  if (!read) throw std::runtime_error(read.error().message);
  return std::move(*read);
}

engine::SettingValues player_values() {
  engine::SettingValues values;
  values["maxPlayers"] = json::Value("16");
  values["password"] = json::Value("hunter two");
  values["motd"] = json::Value("Welcome, Grüße und 世界!");
  values["secure"] = json::Value("yes");
  return values;
}

engine::LaunchContext launch_context(const descriptor::GameDescriptor& d) {
  engine::LaunchContext context;
  auto settings = engine::check_setting_values(d, player_values(), "Friday Night Server");
  if (!settings) throw std::runtime_error(settings.error());
  context.settings = std::move(*settings);
  for (const auto& port : d.ports) context.ports[port.name] = port.port;
  context.server_name = "Friday Night Server";
  context.server_dir = "/home/player/.local/share/vantrel/servers/3f2a9c";
  context.runtime_dir = "/home/player/.local/share/vantrel/runtimes/terraria";
  context.bind_address = "127.0.0.1";
  return context;
}

void BM_CheckSettingValues(benchmark::State& state) {
  const auto d = fixture_descriptor();
  const auto values = player_values();
  for (auto _ : state) benchmark::DoNotOptimize(engine::check_setting_values(d, values, "Friday Night Server"));
}
BENCHMARK(BM_CheckSettingValues);

void BM_BuildInvocation(benchmark::State& state) {
  const auto d = fixture_descriptor();
  const auto context = launch_context(d);
  for (auto _ : state) benchmark::DoNotOptimize(engine::build_invocation(d, "linux-x64", context));
}
BENCHMARK(BM_BuildInvocation);

void BM_RenderConfigKeys(benchmark::State& state) {
  const auto d = fixture_descriptor();
  const auto context = launch_context(d);
  for (auto _ : state) {
    for (const auto& file : d.config) {
      for (const auto& [key, value] : file.keys) {
        benchmark::DoNotOptimize(engine::render_template_scalar(value, context));
      }
    }
  }
}
BENCHMARK(BM_RenderConfigKeys);

// Everything a start does with the engine once the descriptor is read.
void BM_StartRenderAndInvocation(benchmark::State& state) {
  const auto d = fixture_descriptor();
  for (auto _ : state) {
    auto context = launch_context(d);
    for (const auto& file : d.config) {
      for (const auto& [key, value] : file.keys) benchmark::DoNotOptimize(engine::render_template(value, context));
    }
    benchmark::DoNotOptimize(engine::build_invocation(d, "linux-x64", context));
  }
}
BENCHMARK(BM_StartRenderAndInvocation);

}  // namespace
