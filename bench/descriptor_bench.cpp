// Reading one large, realistic game descriptor (4 platforms, 40 settings, 12 ports, 8
// configuration files of 20 keys), next to nlohmann's parse of the same text alone, which
// is the floor for any reader built on it.
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/descriptor/game_descriptor.hpp"
#include "core/engine/fetch.hpp"
#include "core/engine/hosting.hpp"
#include "core/engine/machine_facts.hpp"
#include "core/engine/validate/descriptor.hpp"
#include "core/json/parse.hpp"

namespace {

// `valid`: without the two problems the plain large descriptor has, so that its reading
// goes on to validation and the plans, as a start does.
void make_valid(nlohmann::json& descriptor);

std::string large_descriptor_text(bool valid = false) {
  using nlohmann::json;
  json settings = json::array();
  for (int i = 0; i < 40; ++i) {
    json s = {{"key", fmt::format("setting{}", i)}, {"label", fmt::format("Setting number {}", i)}};
    switch (i % 4) {
      case 0: s.update({{"type", "int"}, {"default", 10 + i}, {"min", 0}, {"max", 1000}}); break;
      case 1: s.update({{"type", "bool"}, {"default", true}}); break;
      case 2:
        s.update({{"default", "normal"},
                  {"options", {"easy", "normal", "hard"}},
                  {"optionLabels", {{"easy", "Easy"}, {"normal", "Normal"}, {"hard", "Hard"}}},
                  {"group", "Gameplay"}});
        break;
      default: s.update({{"default", "{serverName}"}, {"createOnly", true}, {"showWhen", {{"setting2", {"hard"}}}}});
    }
    settings.push_back(s);
  }
  json ports = json::array();
  for (int i = 0; i < 12; ++i) {
    ports.push_back({{"name", fmt::format("port{}", i)},
                     {"proto", i % 2 ? "tcp" : "udp"},
                     {"port", 27000 + i},
                     {"expose", i < 6},
                     {"service", i < 6 ? json("game") : json(nullptr)}});
  }
  json config = json::array();
  for (int f = 0; f < 8; ++f) {
    json keys = json::object();
    for (int k = 0; k < 20; ++k) {
      keys[fmt::format("[/Script/Game.Settings]Option{}(Key{})", f, k)] = fmt::format("{{setting:setting{}}}", k);
    }
    config.push_back({{"file", fmt::format("Saved/Config/file{}.ini", f)}, {"format", "ini"}, {"keys", keys}});
  }
  json platforms = json::object();
  for (const char* key : {"darwin-arm64", "linux-arm64", "linux-x64", "win32-x64"}) {
    platforms[key] = {
        {"runtime",
         {{"source", "direct"},
          {"url", fmt::format("https://downloads.example.com/server-{}.zip", key)},
          {"sha256", std::string(64, 'a')},
          {"size", 123456789},
          {"extract", "zip"},
          {"stripComponents", 1}}},
        {"launch",
         {{"exe", "bin/server"},
          {"args", {"-port", "{port:port0}", "-players", "{setting:setting0}", "-world", "{serverDir}/world"}},
          {"env", {{"TERM", "xterm"}, {"GAME_MODE", "{setting:setting2}"}}},
          {"cwdBase", "runtime"}}}};
  }
  json descriptor = {
      {"schema", 0},
      {"id", "large-game"},
      {"name", "Large Game"},
      {"hosts", {"darwin-arm64", "linux-arm64", "linux-x64", "win32-x64"}},
      {"catalog", {{"blurb", "A game with many settings."}, {"accent", "#336699"}, {"art", "large/cover.webp"}}},
      {"licence",
       {{"name", "Server Licence"},
        {"url", "https://example.com/licence"},
        {"acceptVia", {{"file", "eula.txt"}, {"contents", "eula=true\n"}}}}},
      {"client",
       {{"joinHint", "Choose Join and enter the address shown here."},
        {"stores", {{{"store", "steam"}, {"appId", 123}}}}}},
      {"settings", settings},
      {"requires", {{"ramMb", 8192}, {"diskMb", 20480}, {"cpuCores", 4}, {"java", {{"major", 21}}}}},
      {"platforms", platforms},
      {"ready", {{"marker", "Server started"}, {"timeoutMs", 300000}}},
      {"console", {{"via", "rcon"}, {"rcon", {{"protocol", "source"}, {"port", "port1"}, {"secret", "rcon"}}}}},
      {"stop", {{"via", "console"}, {"command", "quit"}, {"graceMs", 30000}}},
      {"ports", ports},
      {"config", config},
      {"saves", {{"paths", {"Saved/SaveGames"}}, {"mounts", {{{"runtime", "Saved"}, {"server", "Saved"}}}}}},
      {"observe", {{"players", "log-regex"}, {"presence", {{"join", "joined"}, {"leave", "left"}}}}},
      {"mods", {{"supported", true}}},
      {"limits", {{"maxPlayers", 64}}},
  };
  if (valid) make_valid(descriptor);
  return descriptor.dump(2);
}

void make_valid(nlohmann::json& descriptor) {
  // The console's RCON port must stay on this computer.
  descriptor["ports"][1]["expose"] = false;
  // The server is a program of its own; it needs no Java from the host.
  descriptor["requires"].erase("java");
}

const std::string& text() {
  static const std::string t = large_descriptor_text();
  return t;
}

const std::string& valid_text() {
  static const std::string t = large_descriptor_text(true);
  return t;
}

void BM_ReadDescriptor(benchmark::State& state) {
  for (auto _ : state) {
    auto value = vantrel::core::json::parse_value(text(), {.max_depth = 127});
    auto descriptor = vantrel::core::descriptor::deserialize_game_descriptor(std::move(*value));
    if (!descriptor) state.SkipWithError(descriptor.error().message.c_str());
    benchmark::DoNotOptimize(descriptor);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_ReadDescriptor);

void BM_NlohmannParseAlone(benchmark::State& state) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_NlohmannParseAlone);

// What a start does with a descriptor before anything runs: read it, judge it, and plan
// the hosting and the download for this computer.
void BM_ReadValidateAndPlanDescriptor(benchmark::State& state) {
  using namespace vantrel::core;
  {
    auto value = json::parse_value(valid_text(), {.max_depth = 127});
    auto descriptor = descriptor::deserialize_game_descriptor(std::move(*value));
    if (!descriptor) return state.SkipWithError(descriptor.error().message.c_str());
    const auto report = engine::validate_descriptor(*descriptor);
    if (!report.problems.empty()) return state.SkipWithError(report.problems.front().c_str());
  }
  const MachineFacts machine{"linux-x64", 8, 32768, 500000};
  for (auto _ : state) {
    auto value = json::parse_value(valid_text(), {.max_depth = 127});
    auto descriptor = descriptor::deserialize_game_descriptor(std::move(*value));
    auto report = engine::validate_descriptor(*descriptor);
    auto hosting = engine::plan_hosting(*descriptor, machine, std::nullopt, true, std::nullopt);
    auto download = engine::plan_download(*descriptor, "linux-x64", "/home/player/.local/share/vantrel/runtimes",
                                          std::nullopt, std::nullopt);
    if (!hosting.hostable || !download) state.SkipWithError("the valid descriptor was not hostable");
    benchmark::DoNotOptimize(report);
    benchmark::DoNotOptimize(hosting);
    benchmark::DoNotOptimize(download);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * valid_text().size()));
}
BENCHMARK(BM_ReadValidateAndPlanDescriptor);

}  // namespace
