// The library and asset steps of a client install (60 libraries of 20-200 KiB, 3,000 assets
// of 1-16 KiB, each checked against its SHA-1) from a local HTTPS server into a fresh base
// folder, beside sequential `curl -o` then `sha1sum` of the same 3,060 files from the same
// server.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/digest/sha1.hpp"
#include "core/json/write.hpp"
#include "core/minecraft/version_info.hpp"
#include "game/minecraft/client/client_assets.hpp"
#include "game/minecraft/client/client_libraries.hpp"
#include "supervisor/http/test_network.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"
#include "support/http_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace mcc = vantrel::game::minecraft_client;
using vantrel::core::json::Value;

constexpr int kLibraries = 60;
constexpr int kAssets = 3000;

std::string bench_bytes(std::uint64_t seed, std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : bytes) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  return bytes;
}

struct ClientBench {
  vantrel::test::TestCa ca = vantrel::test::make_test_ca();
  vantrel::test::HttpFixture server{ca.server};
  fs::path folder;
  fs::path root_file;
  vantrel::core::minecraft::VersionInfo version;
  std::vector<std::string> urls;  // every file, for the baseline

  ClientBench() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-client-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    root_file = folder / "root.pem";
    std::ofstream(root_file) << ca.root_pem;
    vantrel::supervisor::http::use_test_network(vantrel::supervisor::http::TestNetwork{ca.root_pem, {}});
    vantrel::supervisor::MinecraftVendors vendors;
    vendors.mojang_resources = server.url("");
    vantrel::supervisor::set_minecraft_vendors(vendors);

    Value libraries = Value::array();
    for (int i = 0; i < kLibraries; ++i) {
      auto bytes = std::make_shared<std::string>(bench_bytes(static_cast<std::uint64_t>(i), 20 * 1024 + i * 3060));
      const std::string path =
          "/maven/com/example/lib" + std::to_string(i) + "/1.0/lib" + std::to_string(i) + "-1.0.jar";
      serve(path, bytes);
      libraries.push_back({{"name", "com.example:lib" + std::to_string(i) + ":1.0"},
                           {"downloads",
                            {{"artifact",
                              {{"path", path.substr(7)},
                               {"sha1", vantrel::core::digest::sha1_digest(*bytes)},
                               {"size", bytes->size()},
                               {"url", server.url(path)}}}}}});
    }
    Value objects = Value::object();
    for (int i = 0; i < kAssets; ++i) {
      auto bytes = std::make_shared<std::string>(
          bench_bytes(static_cast<std::uint64_t>(1000 + i), 1024 + (i * 5119) % (15 * 1024)));
      const std::string hash = vantrel::core::digest::sha1_digest(*bytes);
      serve("/" + hash.substr(0, 2) + "/" + hash, bytes);
      objects["asset/" + std::to_string(i)] = {{"hash", hash}, {"size", bytes->size()}};
    }
    auto index = std::make_shared<std::string>(vantrel::core::json::write_compact(Value{{"objects", objects}}));
    server.route("/indexes/bench.json", [index](const vantrel::test::FixtureRequest&) {
      return vantrel::test::FixtureReply::text(200, *index, "application/json");
    });
    Value document = {{"id", "bench"},
                      {"type", "release"},
                      {"libraries", libraries},
                      {"assetIndex", {{"id", "bench"}, {"url", server.url("/indexes/bench.json")}}}};
    version = *vantrel::core::minecraft::version_info_from_value(document);
  }
  ~ClientBench() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  void serve(const std::string& path, std::shared_ptr<std::string> bytes) {
    urls.push_back(server.url(path));
    server.route(
        path, [bytes](const vantrel::test::FixtureRequest&) { return vantrel::test::FixtureReply::text(200, *bytes); });
  }
};

ClientBench& client_bench() {
  static ClientBench b;
  return b;
}

void BM_ClientLibrariesAndAssets(benchmark::State& state) {
  auto& b = client_bench();
  const mcc::ClientPlatform linux_platform{"linux", "amd64", ":", "64"};
  int run = 0;
  for (auto _ : state) {
    const fs::path base = b.folder / ("base-" + std::to_string(run++));
    auto libraries = mcc::install_client_libraries(
        base, "bench", linux_platform, b.version.libraries, "bench", [](std::string_view) {},
        mcc::MissingLibraryRule::fail_install);
    if (!libraries) state.SkipWithError(libraries.error().c_str());
    auto assets = mcc::install_client_assets(base, b.version, [](std::string_view) {});
    if (!assets) state.SkipWithError(assets.error().c_str());
    state.PauseTiming();
    fs::remove_all(base);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kLibraries + kAssets));
}

void BM_SequentialCurlThenSha1sum(benchmark::State& state) {
  auto& b = client_bench();
  const fs::path out = b.folder / "curl";
  const fs::path script = b.folder / "curl.sh";
  {
    std::ofstream lines(script);
    lines << "set -e\n";
    for (std::size_t i = 0; i < b.urls.size(); ++i) {
      const std::string file = (out / std::to_string(i)).string();
      lines << "curl -s --fail --noproxy '*' --cacert '" << b.root_file.string() << "' -o '" << file << "' '"
            << b.urls[i] << "'\nsha1sum '" << file << "' >/dev/null\n";
    }
  }
  const std::string command = "sh '" + script.string() + "'";
  for (auto _ : state) {
    fs::create_directories(out);
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl or sha1sum failed");
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(b.urls.size()));
}

BENCHMARK(BM_ClientLibrariesAndAssets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SequentialCurlThenSha1sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
