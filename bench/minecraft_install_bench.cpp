// A vanilla Minecraft server install from local vendor fixtures (manifest, version document,
// a 50 MiB server jar checked by SHA-1, the loader record), then the server files (eula and
// three settings), into a fresh folder each time; beside `curl -o` of the same jar from the
// same server followed by `sha1sum`.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/digest/sha1.hpp"
#include "game/minecraft/install/install_server.hpp"
#include "game/minecraft/install/server_files.hpp"
#include "supervisor/http/test_network.hpp"
#include "supervisor/minecraft_fetch/minecraft_vendors.hpp"
#include "support/http_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel::test::FixtureBody;
using vantrel::test::FixtureReply;
using vantrel::test::FixtureRequest;

constexpr std::uint64_t kServerJarSize = std::uint64_t{50} << 20;
constexpr std::string_view kMetaHost = "piston-meta.mojang.test";
constexpr std::string_view kDataHost = "piston-data.mojang.test";

struct InstallBench {
  vantrel::test::TestCa ca = vantrel::test::make_test_ca({std::string(kMetaHost), std::string(kDataHost)});
  vantrel::test::HttpFixture server{ca.server};
  FixtureBody jar = FixtureBody::pattern(kServerJarSize);
  fs::path folder;
  fs::path root_file;
  std::string jar_url;

  InstallBench() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    root_file = folder / "root.pem";
    std::ofstream(root_file) << ca.root_pem;
    vantrel::supervisor::http::use_test_network(
        vantrel::supervisor::http::TestNetwork{ca.root_pem, {std::string(kMetaHost), std::string(kDataHost)}});

    vantrel::core::digest::Sha1 hasher;
    std::string piece(1 << 20, '\0');
    for (std::uint64_t at = 0; at < kServerJarSize; at += piece.size()) {
      jar.fill(at, std::span<char>(piece.data(), piece.size()));
      hasher.update(piece);
    }
    const std::string sha1 = hasher.finish();
    jar_url = server.url("/v1/objects/" + sha1 + "/server.jar", kDataHost);
    const std::string document_url = server.url("/v1/packages/1.21.1.json", kMetaHost);
    const std::string manifest =
        R"({"latest":{"release":"1.21.1"},"versions":[{"id":"1.21.1","url":")" + document_url + R"("}]})";
    const std::string document = R"({"id":"1.21.1","javaVersion":{"majorVersion":21},"downloads":{"server":{"sha1":")" +
                                 sha1 + R"(","size":)" + std::to_string(kServerJarSize) + R"(,"url":")" + jar_url +
                                 R"("}}})";
    server.route("/mc/game/version_manifest.json",
                 [manifest](const FixtureRequest&) { return FixtureReply::text(200, manifest); });
    server.route("/v1/packages/1.21.1.json",
                 [document](const FixtureRequest&) { return FixtureReply::text(200, document); });
    server.route("/v1/objects/" + sha1 + "/server.jar",
                 [this](const FixtureRequest& r) { return vantrel::test::ranged_reply(jar, r); });
    vantrel::supervisor::MinecraftVendors vendors;
    vendors.mojang.address = server.url("", kMetaHost);
    vantrel::supervisor::set_minecraft_vendors(vendors);
  }
  ~InstallBench() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

InstallBench& install_bench() {
  static InstallBench b;
  return b;
}

void BM_VanillaInstallWithServerFiles(benchmark::State& state) {
  auto& b = install_bench();
  vantrel::game::protocol::Install request;
  request.loader = "vanilla";
  vantrel::game::protocol::MinecraftFiles files;
  files.eula = true;
  files.server_properties = std::vector<vantrel::game::protocol::PropertyPair>{
      {"motd", "A Vantrel server"}, {"difficulty", "hard"}, {"max-players", "8"}};
  const vantrel::game::runner::HostLogTarget log{
      vantrel::game::protocol::EventSink([](vantrel::game::protocol::Event) {}), "bench"};
  for (auto _ : state) {
    const fs::path server = b.folder / "server";
    auto installed = vantrel::game::minecraft_install::install_minecraft_server(
        server, request, "java", 2048, [](std::string_view) {}, [] { return false; });
    if (!installed) state.SkipWithError(installed.error().c_str());
    if (!vantrel::game::minecraft_install::write_minecraft_files(server, files, log)) {
      state.SkipWithError("the server files could not be written");
    }
    state.PauseTiming();
    fs::remove_all(server);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kServerJarSize));
}

void BM_CurlThenSha1sum(benchmark::State& state) {
  auto& b = install_bench();
  const fs::path out = b.folder / "curl.jar";
  const std::string port = std::to_string(b.server.port());
  const std::string command = "curl -s --fail --noproxy '*' --resolve " + std::string(kDataHost) + ":" + port +
                              ":127.0.0.1 --cacert '" + b.root_file.string() + "' -o '" + out.string() + "' '" +
                              b.jar_url + "' && sha1sum '" + out.string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl or sha1sum failed");
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kServerJarSize));
}

BENCHMARK(BM_VanillaInstallWithServerFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlThenSha1sum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
