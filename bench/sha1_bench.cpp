// SHA-1 throughput on a 64 MiB buffer: ours (with the processor's SHA extensions where
// present, and the portable code) beside OpenSSL's EVP SHA-1 on the same bytes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include "core/digest/sha1.hpp"

namespace {

using vantrel::core::digest::Sha1;
using vantrel::core::digest::Sha1Engine;

const std::string& buffer() {
  static const std::string data = [] {
    std::string out(64u << 20, '\0');
    std::uint64_t x = 0x243F6A8885A308D3ull;
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(out.data() + i, &x, 8);
    }
    return out;
  }();
  return data;
}

void BM_Sha1Digest(benchmark::State& state) {
  const std::string& data = buffer();
  for (auto _ : state) benchmark::DoNotOptimize(vantrel::core::digest::sha1_digest(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha1Digest)->Unit(benchmark::kMillisecond);

void BM_Sha1Portable(benchmark::State& state) {
  const std::string& data = buffer();
  for (auto _ : state) {
    Sha1 hasher(Sha1Engine::portable);
    hasher.update(data);
    benchmark::DoNotOptimize(hasher.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha1Portable)->Unit(benchmark::kMillisecond);

// The fetcher's way: a file streamed through one 64 KiB read buffer.
void BM_Sha1Streamed64KiB(benchmark::State& state) {
  const std::string& data = buffer();
  for (auto _ : state) {
    Sha1 hasher;
    for (std::size_t at = 0; at < data.size(); at += 1 << 16) hasher.update(std::string_view(data).substr(at, 1 << 16));
    benchmark::DoNotOptimize(hasher.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha1Streamed64KiB)->Unit(benchmark::kMillisecond);

void BM_Sha1OpenSsl(benchmark::State& state) {
  const std::string& data = buffer();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), md, &length, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Sha1OpenSsl)->Unit(benchmark::kMillisecond);

}  // namespace
