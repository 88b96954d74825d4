// Fetching a 1 GiB zip of a game server from a local HTTPS server (download, SHA-256
// check, unpack, marker) beside the same steps as separate tools run one after the
// other: `curl -o`, `sha256sum`, `unzip -q`. The goal is at most 0.7 of their summed time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "supervisor/fetcher/digest.hpp"
#include "supervisor/fetcher/fetch_pipeline.hpp"
#include "supervisor/http/test_network.hpp"
#include "support/http_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
using vantrel::test::FixtureBody;
using vantrel::test::FixtureRequest;

constexpr std::uint64_t kArchiveBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t kEntryBytes = std::uint64_t{1} << 20;

struct FetchBench {
  vantrel::test::TestCa ca = vantrel::test::make_test_ca();
  vantrel::test::HttpFixture server{ca.server};
  vantrel::test::TempDir folder;
  fs::path archive = folder / "server.zip";
  fs::path root_file = folder / "root.pem";
  std::string sha256;
  int archive_fd = -1;

  FetchBench() {
    std::ofstream(root_file) << ca.root_pem;

    std::vector<vantrel::test::GeneratedEntry> entries;
    for (std::uint64_t i = 0; i < kArchiveBytes / kEntryBytes; ++i) {
      entries.push_back(
          {"server/data/part-" + std::to_string(i) + ".bin", kEntryBytes,
           [i](std::uint64_t offset, std::span<char> out) { vantrel::test::fill_deflatable(i, offset, out); }});
    }
    vantrel::test::write_generated_zip(archive, entries);
    sha256 = vantrel::supervisor::file_sha256_hex(archive).value();
    archive_fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);

    vantrel::supervisor::http::use_test_network(vantrel::supervisor::http::TestNetwork{ca.root_pem, {}});
    FixtureBody body;
    body.size = fs::file_size(archive);
    body.fill = [fd = archive_fd](std::uint64_t offset, std::span<char> out) {
      std::size_t done = 0;
      while (done < out.size()) {
        ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
      }
    };
    server.route("/server.zip", [body](const FixtureRequest& r) { return vantrel::test::ranged_reply(body, r); });
  }
  ~FetchBench() { ::close(archive_fd); }
};

// The archive, its download and two unpacked copies at most: about 4 GiB in the temp folder.
bool room_for_the_archive() {
  struct statvfs disk {};
  const fs::path temp = fs::temp_directory_path();
  if (::statvfs(temp.c_str(), &disk) != 0) return false;
  return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize >= 4 * kArchiveBytes + (kArchiveBytes / 2);
}

FetchBench& bench() {
  static FetchBench b;
  return b;
}

// Also reports where the time goes: until the download is checked (downloading, and
// hashing as it goes), the check itself, and the unpacking.
void BM_FetchArtifactOneGiBZip(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  if (!room_for_the_archive()) return state.SkipWithError("less than 4.5 GiB free in the temp folder");
  auto& b = bench();
  const fs::path runtime = b.folder / "runtime";
  Clock::time_point checking, unpacking;
  vantrel::supervisor::FetchRequest request;
  request.base_folder = b.folder.path();
  request.progress = [&](const vantrel::supervisor::FetchProgress& progress) {
    if (const auto* status = std::get_if<vantrel::supervisor::fetch_progress::Status>(&progress)) {
      (status->phase == "verify" ? checking : unpacking) = Clock::now();
    }
  };
  request.stop_check = [] { return false; };
  double download_s = 0, check_s = 0, unpack_s = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto done = vantrel::supervisor::fetch_artifact(runtime.string(), b.server.url("/server.zip"), b.sha256,
                                                    std::nullopt, true, 1, request);
    const auto end = Clock::now();
    if (!done) state.SkipWithError(done.error().c_str());
    download_s += std::chrono::duration<double>(checking - start).count();
    check_s += std::chrono::duration<double>(unpacking - checking).count();
    unpack_s += std::chrono::duration<double>(end - unpacking).count();
    state.PauseTiming();
    fs::remove_all(runtime);
    state.ResumeTiming();
  }
  const auto per_run = [&](double total) {
    return benchmark::Counter(total / static_cast<double>(state.iterations()));
  };
  state.counters["download_s"] = per_run(download_s);
  state.counters["check_s"] = per_run(check_s);
  state.counters["unpack_s"] = per_run(unpack_s);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kArchiveBytes));
}

void BM_CurlThenSha256sumThenUnzip(benchmark::State& state) {
  if (!room_for_the_archive()) return state.SkipWithError("less than 4.5 GiB free in the temp folder");
  auto& b = bench();
  const fs::path out = b.folder / "curl.zip";
  const fs::path runtime = b.folder / "unzipped";
  const std::vector<std::string> commands = {
      "curl -s --fail --noproxy '*' --cacert '" + b.root_file.string() + "' -o '" + out.string() + "' '" +
          b.server.url("/server.zip") + "'",
      "sha256sum '" + out.string() + "' >/dev/null",
      "unzip -q -o '" + out.string() + "' -d '" + runtime.string() + "'",
  };
  std::vector<double> seconds(commands.size(), 0.0);
  for (auto _ : state) {
    for (std::size_t i = 0; i < commands.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (std::system(commands[i].c_str()) != 0) state.SkipWithError("curl, sha256sum or unzip failed");
      seconds[i] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.PauseTiming();
    fs::remove(out);
    fs::remove_all(runtime);
    state.ResumeTiming();
  }
  const auto per_run = [&](double total) {
    return benchmark::Counter(total / static_cast<double>(state.iterations()));
  };
  state.counters["curl_s"] = per_run(seconds[0]);
  state.counters["sha256sum_s"] = per_run(seconds[1]);
  state.counters["unzip_s"] = per_run(seconds[2]);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kArchiveBytes));
}

BENCHMARK(BM_FetchArtifactOneGiBZip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlThenSha256sumThenUnzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
