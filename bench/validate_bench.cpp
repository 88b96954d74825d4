// Judging a descriptor with 20,000 save mounts beside one with 20: the check that no two
// mounts overlap sorts the paths, so the large list costs about a thousand times the
// small one rather than a million. Measured on the descriptor as read, and on the whole
// check a worker's loop runs for a start (read, judge, host platform).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/validate/descriptor.hpp"
#include "core/json/parse.hpp"
#include "game/runner/job/pre_start_checks.hpp"

namespace {

// A sound game whose saves are `mounts` runtime folders linked into as many server
// folders, none inside another, as a start request carries it.
std::string save_mounts_descriptor_text(std::int64_t mounts) {
  nlohmann::json list = nlohmann::json::array();
  for (std::int64_t i = 0; i < mounts; ++i) {
    list.push_back({{"runtime", fmt::format("Saved/w{:05}", i)}, {"server", fmt::format("w{:05}", i)}});
  }
  return nlohmann::json{
      {"schema", 0},
      {"id", "bench-game"},
      {"name", "Bench Game"},
      {"hosts", {"linux-x64"}},
      {"platforms",
       {{"linux-x64",
         {{"runtime",
           {{"source", "direct"},
            {"url", "https://files.example.test/bench/server.zip"},
            {"sha256", std::string(64, 'a')},
            {"extract", "zip"}}},
          {"launch", {{"exe", "bin/server"}, {"cwdBase", "runtime"}}}}}}},
      {"ready", {{"marker", "Server ready"}}},
      {"console", {{"via", "stdin"}}},
      {"stop", {{"via", "console"}, {"command", "stop"}, {"graceMs", 10000}}},
      {"saves", {{"paths", {"world"}}, {"mounts", list}}},
      {"observe", {{"players", "none"}}},
  }
      .dump();
}

vantrel::core::json::Value parsed_descriptor(const std::string& text) {
  return *vantrel::core::json::parse_value(text, {.max_depth = 127});
}

void BM_ValidateSaveMounts(benchmark::State& state) {
  const std::string text = save_mounts_descriptor_text(state.range(0));
  auto descriptor = vantrel::core::descriptor::deserialize_game_descriptor(parsed_descriptor(text));
  if (!descriptor) return state.SkipWithError(descriptor.error().message.c_str());
  if (auto report = vantrel::core::engine::validate_descriptor(*descriptor); !report.problems.empty()) {
    return state.SkipWithError(report.problems.front().c_str());
  }
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::core::engine::validate_descriptor(*descriptor));
  state.counters["descriptor_kB"] = benchmark::Counter(static_cast<double>(text.size()) / 1024.0);
}
BENCHMARK(BM_ValidateSaveMounts)->Arg(20)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_StartDescriptorCheckSaveMounts(benchmark::State& state) {
  const std::string text = save_mounts_descriptor_text(state.range(0));
  for (auto _ : state) {
    auto checked = vantrel::game::runner::check_descriptor_for_host(parsed_descriptor(text), true, "linux-x64");
    if (!checked) return state.SkipWithError(checked.error().message.c_str());
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_StartDescriptorCheckSaveMounts)->Arg(20)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
