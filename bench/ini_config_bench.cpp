// An INI round trip on a large UTF-16LE settings file with a byte-order mark and CR LF
// (about 2 MiB, 40,000 lines): read, edit, encode. Beside it the codec alone, the floor,
// and the edit with more settings, since each setting scans the file once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "core/config/encoding.hpp"
#include "core/config/ini.hpp"

namespace {

using namespace vantrel::core;

const std::string& utf16_file() {
  static const std::string bytes = [] {
    std::string text;
    for (int section = 0; section < 800; ++section) {
      text += fmt::format("[Section{}]\r\n", section);
      for (int key = 0; key < 48; ++key) {
        text += fmt::format("Key{}=Value number {} for the caf\xC3\xA9 \xE2\x98\x83\r\n", key, section * 48 + key);
      }
      text += "\r\n";
    }
    return config::encode_config_text(text, config::ConfigEncoding::Utf16LeBom);
  }();
  return bytes;
}

struct Edits {
  std::vector<config::IniSetting> set;
  std::vector<std::string> remove;
};

Edits edits(int settings) {
  Edits e;
  for (int i = 0; i < settings; ++i) {
    int section = (i * 131) % 800;
    if (i % 5 == 4) {
      e.set.emplace_back(fmt::format("[Section{}]NewKey{}", section, i), json::Value(i));
    } else {
      e.set.emplace_back(fmt::format("[Section{}]Key{}", section, i % 48), json::Value(fmt::format("edited {}", i)));
    }
  }
  for (int i = 0; i < settings / 5; ++i)
    e.remove.push_back(fmt::format("[Section{}]Key{}", (i * 37) % 800, 47 - i % 48));
  return e;
}

void BM_IniCodecOnly(benchmark::State& state) {
  const std::string& bytes = utf16_file();
  for (auto _ : state) {
    auto text = config::read_config_text(bytes);
    benchmark::DoNotOptimize(config::encode_config_text(text->text, text->encoding));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_IniCodecOnly)->Unit(benchmark::kMillisecond);

void BM_IniRoundTrip(benchmark::State& state) {
  const std::string& bytes = utf16_file();
  Edits e = edits(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto text = config::read_config_text(bytes);
    auto edited = config::apply_ini_settings(text->text, e.set, e.remove);
    if (!edited) state.SkipWithError("edit failed");
    benchmark::DoNotOptimize(config::encode_config_text(*edited, text->encoding));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_IniRoundTrip)->Arg(10)->Arg(50)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
