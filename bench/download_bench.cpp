// Downloading a large file from a local HTTPS server with its digest checked, beside
// `curl -o` followed by `sha256sum` of the same file from the same server.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "supervisor/fetcher/digest.hpp"
#include "supervisor/fetcher/download_worker.hpp"
#include "supervisor/http/test_network.hpp"
#include "supervisor/minecraft_fetch/download_to_file.hpp"
#include "support/http_fixture.hpp"

namespace {

using vantrel::test::FixtureBody;
using vantrel::test::FixtureRequest;

// One server, one scratch folder and the test root for the whole run.
struct Bench {
  vantrel::test::TestCa ca = vantrel::test::make_test_ca();
  vantrel::test::HttpFixture server{ca.server};
  std::filesystem::path folder;
  std::filesystem::path root_file;
  std::map<std::uint64_t, std::string> digests;

  Bench() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    root_file = folder / "root.pem";
    std::ofstream(root_file) << ca.root_pem;
    vantrel::supervisor::http::use_test_network(vantrel::supervisor::http::TestNetwork{ca.root_pem, {}});
    server.route("/file", [](const FixtureRequest& r) {
      auto size = std::stoull(r.target.substr(r.target.find('=') + 1));
      return vantrel::test::ranged_reply(FixtureBody::pattern(size), r);
    });
  }
  ~Bench() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::string url(std::uint64_t size) const { return server.url("/file?size=" + std::to_string(size)); }

  const std::string& digest(std::uint64_t size) {
    auto& d = digests[size];
    if (d.empty()) {
      FixtureBody body = FixtureBody::pattern(size);
      std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
      std::string piece(1 << 20, '\0');
      for (std::uint64_t at = 0; at < size; at += piece.size()) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
        body.fill(at, std::span<char>(piece.data(), n));
        EVP_DigestUpdate(ctx.get(), piece.data(), n);
      }
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(ctx.get(), out, &length);
      for (unsigned int i = 0; i < length; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", out[i]);
        d += hex;
      }
    }
    return d;
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

void BM_HttpDownloadToFile(benchmark::State& state) {
  auto size = static_cast<std::uint64_t>(state.range(0));
  auto& b = bench();
  const std::string digest = b.digest(size);
  auto destination = b.folder / "blocking.bin";
  for (auto _ : state) {
    auto done = vantrel::supervisor::http_download_to_file(
        b.url(size), destination, vantrel::supervisor::ExpectedDigest{digest, vantrel::supervisor::DigestKind::sha256},
        {});
    if (!done) state.SkipWithError(done.error().c_str());
    std::filesystem::remove(destination);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_DownloadWorkerThenSha256(benchmark::State& state) {
  auto size = static_cast<std::uint64_t>(state.range(0));
  auto& b = bench();
  const std::string digest = b.digest(size);
  auto part = b.folder / "worker.part";
  vantrel::supervisor::FetchRequest request;
  request.progress = [](const vantrel::supervisor::FetchProgress&) {};
  request.stop_check = [] { return false; };
  for (auto _ : state) {
    auto done = vantrel::supervisor::download_worker(b.url(size), part, size, size, std::nullopt, request);
    if (!done) state.SkipWithError(done.error().c_str());
    auto actual = vantrel::supervisor::file_sha256_hex(part);
    if (!actual || *actual != digest) state.SkipWithError("digest differs");
    std::filesystem::remove(part);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_CurlCommandLineThenSha256sum(benchmark::State& state) {
  auto size = static_cast<std::uint64_t>(state.range(0));
  auto& b = bench();
  auto out = b.folder / "curl.bin";
  const std::string command = "curl -s --fail --noproxy '*' --cacert '" + b.root_file.string() + "' -o '" +
                              out.string() + "' '" + b.url(size) + "' && sha256sum '" + out.string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl or sha256sum failed");
    std::filesystem::remove(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

constexpr std::int64_t kSmall = std::int64_t{64} << 20;
constexpr std::int64_t kLarge = std::int64_t{1} << 30;

BENCHMARK(BM_HttpDownloadToFile)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadWorkerThenSha256)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CurlCommandLineThenSha256sum)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
