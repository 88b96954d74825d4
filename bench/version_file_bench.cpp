// Reading and writing an installed client's version file: a merged Forge-like record of
// about 300 KB (about 250 libraries, processor data, processors and other keys) read then
// written again, beside nlohmann's parse and dump of the same bytes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "game/minecraft/client/installed_version.hpp"

namespace {

namespace mc = vantrel::core::minecraft;
namespace json = vantrel::core::json;

std::string hex_digest(int seed) {
  std::string out;
  std::uint32_t x = 2654435761u * static_cast<std::uint32_t>(seed + 1);
  for (int i = 0; i < 40; ++i) {
    x = x * 1664525u + 1013904223u;
    out.push_back("0123456789abcdef"[(x >> 28) & 15]);
  }
  return out;
}

mc::Download download(const std::string& path, int seed) {
  return mc::Download{path, hex_digest(seed), 10'000u + static_cast<std::uint64_t>(seed) * 7919u,
                      "https://libraries.example/maven/" + path};
}

const std::string& version_file() {
  static const std::string bytes = [] {
    mc::VersionInfo v;
    v.id = "1.20.1-forge-47.2.0";
    v.type = "release";
    v.mainClass = "cpw.mods.bootstraplauncher.BootstrapLauncher";
    v.releaseTime = "2023-09-13T03:47:17+00:00";
    v.time = v.releaseTime;
    for (int i = 0; i < 250; ++i) {
      mc::Library library;
      const std::string group = fmt::format("org.example.group{}", i % 17);
      const std::string artifact = fmt::format("artifact-{}", i);
      const std::string version = fmt::format("{}.{}.{}", i % 5, i % 11, i);
      library.name = fmt::format("{}:{}:{}", group, artifact, version);
      std::string path = group;
      for (char& c : path) c = c == '.' ? '/' : c;
      path = fmt::format("{}/{}/{}/{}-{}.jar", path, artifact, version, artifact, version);
      library.downloads = mc::LibraryDownloads{download(path, i), std::nullopt};
      if (i % 2 == 0) {
        library.natives = std::map<std::string, std::string>{
            {"linux", "natives-linux"}, {"osx", "natives-macos"}, {"windows", "natives-windows-${arch}"}};
        library.downloads->classifiers =
            std::map<std::string, mc::Download>{{"natives-linux", download(path + ".linux", i + 1000)},
                                                {"natives-macos", download(path + ".macos", i + 2000)},
                                                {"natives-windows", download(path + ".windows", i + 3000)}};
        library.rules =
            std::vector<mc::Rule>{mc::Rule{"allow", std::nullopt, std::nullopt},
                                  mc::Rule{"disallow", mc::OsRule{"osx", std::nullopt, "x86"}, std::nullopt}};
      }
      library.include_in_classpath = i % 9 != 0;
      library.extra.emplace("url", json::Box(json::Value("https://maven.example/releases/")));
      library.extra.emplace("downloadable", json::Box(json::Value(i % 3 != 0)));
      v.libraries.push_back(std::move(library));
    }
    mc::Arguments arguments;
    for (int i = 0; i < 30; ++i) {
      // Made in place: GCC 12 takes a moved temporary's other alternative for uninitialised.
      arguments.game.emplace_back(mc::Argument::Plain{fmt::format("--option{}", i)});
      arguments.jvm.push_back(mc::Argument{mc::Argument::Ruled{
          {mc::Rule{"allow", std::nullopt, mc::FeatureMap{{"has_custom_resolution", true}}}},
          mc::Values{mc::Values::List{{fmt::format("-Dprop{}=${{library_directory}}", i), "value with spaces"}}}}});
    }
    v.arguments = std::move(arguments);
    json::Value data = json::Value::object();
    for (int i = 0; i < 40; ++i) {
      const std::string bracketed =
          fmt::format("[vantrel.forge-installer-extracts:forge:1.20.1-47.2.0:entry{}@lzma]", i);
      data[fmt::format("DATA_{}", i)] = {{"client", bracketed}, {"server", bracketed}};
    }
    v.data = json::Box(std::move(data));
    json::Value processors = json::Value::array();
    for (int i = 0; i < 200; ++i) {
      processors.push_back({{"jar", fmt::format("net.minecraftforge:installertools:1.{}.0", i)},
                            {"classpath", {"net.sf.jopt-simple:jopt-simple:5.0.4", "de.siegmar:fastcsv:2.2.2"}},
                            {"args",
                             {"--task", "MCP_DATA", "--input", "{MCP_ZIP}", "--output", "{MAPPINGS}", "--ratio",
                              0.25 * i, "--count", i}},
                            {"sides", {"client"}}});
    }
    v.processors = json::Box(std::move(processors));
    v.assetIndex =
        json::Box(json::Value{{"id", "5"}, {"sha1", hex_digest(1)}, {"size", 409174}, {"totalSize", 618658497}});
    v.extra.emplace("assets", json::Box(json::Value("5")));
    v.extra.emplace("javaVersion", json::Box(json::Value{{"component", "java-runtime-gamma"}, {"majorVersion", 17}}));
    v.extra.emplace("downloads", json::Box(json::Value{{"client", {{"sha1", hex_digest(2)}, {"size", 23028853}}}}));
    return vantrel::game::minecraft_client::write_version_info_json(v);
  }();
  return bytes;
}

void BM_VersionFileRoundTrip(benchmark::State& state) {
  const std::string& bytes = version_file();
  for (auto _ : state) {
    auto record = vantrel::game::minecraft_client::parse_version_info(bytes);
    if (!record) state.SkipWithError("the version file did not read");
    benchmark::DoNotOptimize(vantrel::game::minecraft_client::write_version_info_json(*record));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["file_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_VersionFileRoundTrip)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseDumpVersionFile(benchmark::State& state) {
  const std::string& bytes = version_file();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(bytes).dump());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_NlohmannParseDumpVersionFile)->Unit(benchmark::kMillisecond);

}  // namespace
