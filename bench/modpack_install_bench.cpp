// A modpack of 200 mods (64 KiB to 2 MiB each) installed from a local fake Modrinth over
// HTTPS: the pack's page, its cached archive and index, the hash lookup and project batch,
// the downloads checked against the index's digests and written into a fresh server folder
// each time. Beside it, the same 200 files fetched from the same server by `curl -o` and
// then checked with `sha1sum`, one file after another.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/digest/sha1.hpp"
#include "game/minecraft/modpack/install_mrpack.hpp"
#include "support/modrinth_fixture.hpp"
#include "support/mrpack_builder.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vantrel::test::PublishedModFile;
using vantrel::test::PublishedModVersion;

constexpr int kPackMods = 200;

struct PackBench {
  vantrel::test::ModrinthFixture modrinth;
  fs::path folder;
  std::vector<std::string> urls;
  std::vector<std::string> sha1s;
  std::string link;

  PackBench() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;

    std::mt19937_64 random(42);
    json files = json::array();
    for (int i = 0; i < kPackMods; ++i) {
      const std::size_t size = (64u << 10) + random() % ((2u << 20) - (64u << 10));
      std::string bytes(size, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      PublishedModVersion version{.id = fmt::format("v{}", i), .project_id = "PRJ" + std::to_string(10000 + i)};
      version.files = {PublishedModFile{.file_name = "mod-" + std::to_string(i) + ".jar", .bytes = bytes}};
      modrinth.publish_version(version);
      modrinth.publish_hash(vantrel::test::sha512_hex(bytes), version);
      modrinth.publish_project(version.project_id, "mod-" + std::to_string(i));
      const std::string url = modrinth.file_url(version, version.files[0]);
      urls.push_back(url);
      sha1s.push_back(vantrel::core::digest::sha1_digest(bytes));
      files.push_back({{"path", "mods/" + version.files[0].file_name},
                       {"hashes", {{"sha1", sha1s.back()}, {"sha512", vantrel::test::sha512_hex(bytes)}}},
                       {"downloads", {url}}});
    }
    PublishedModVersion pack{.id = "PACKv1", .project_id = "PACKPRJ"};
    pack.files = {PublishedModFile{.file_name = "pack.mrpack",
                                   .bytes = vantrel::test::mrpack_bytes(
                                       vantrel::test::modpack_index("1.20.1", "fabric-loader", "0.15.11", files))}};
    modrinth.publish_version(pack, {"bench-pack"});
    link = "https://modrinth.com/modpack/bench-pack";

    std::ofstream(folder / "ca.pem") << vantrel::test::ModrinthFixture::root_pem();
  }
  ~PackBench() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

PackBench& mrpack_bench() {
  static PackBench instance;
  return instance;
}

void BM_InstallMrpack200Mods(benchmark::State& state) {
  PackBench& b = mrpack_bench();
  vantrel::game::protocol::ModpackRequest request;
  request.modpack = b.link;
  request.cache_dir = b.folder / "cache";
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path server = b.folder / ("server-" + std::to_string(round++));
    fs::create_directories(server);
    state.ResumeTiming();
    auto installed = vantrel::game::minecraft_modpack::install_mrpack(server, request, nullptr, [] { return false; });
    if (!installed) {
      state.SkipWithError(installed.error().c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(server);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InstallMrpack200Mods)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CurlThenSha1sum200Mods(benchmark::State& state) {
  PackBench& b = mrpack_bench();
  const std::string port = std::to_string(b.modrinth.http().port());
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path target = b.folder / ("curl-" + std::to_string(round++));
    fs::create_directories(target);
    state.ResumeTiming();
    for (int i = 0; i < kPackMods; ++i) {
      const fs::path file = target / ("mod-" + std::to_string(i) + ".jar");
      const std::string command = "curl -sf --cacert '" + (b.folder / "ca.pem").string() +
                                  "' --resolve cdn.modrinth.com:" + port + ":127.0.0.1 -o '" + file.string() + "' '" +
                                  b.urls[i] + "' && sha1sum '" + file.string() + "' > /dev/null";
      if (std::system(command.c_str()) != 0) {
        state.SkipWithError("curl or sha1sum failed");
        return;
      }
    }
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CurlThenSha1sum200Mods)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
