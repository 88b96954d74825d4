// The local administration client's reading of a large answer: 64 MiB arriving on a
// loopback socket in 8 KiB reads, each read handed to the answer reader as the client's
// read loop does, beside a plain read of the same bytes from the same server in the same
// run ("speed_vs_plain_read": 1 is as fast as the plain read). The client itself stops
// such an answer at its receive limit; the reader's cost must not grow with the answer
// whatever the limit. The last benchmark reads the whole buffer again after every read,
// the way that cost grew with the square of the answer's size, for scale.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "supervisor/local_http/local_client.hpp"
#include "support/raw_tcp_fixture.hpp"

namespace {

using namespace vantrel::supervisor;
using vantrel::test::RawTcpFixture;

constexpr std::size_t answer_body_bytes = 64 * 1024 * 1024;
constexpr std::size_t chunk_bytes = 16 * 1024;

std::string large_answer(bool chunked) {
  if (!chunked) {
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", answer_body_bytes) +
           std::string(answer_body_bytes, 'b');
  }
  std::string answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", chunk_bytes, std::string(chunk_bytes, 'b'));
  answer.reserve(answer.size() + (answer_body_bytes / chunk_bytes) * chunk.size() + 5);
  for (std::size_t sent = 0; sent < answer_body_bytes; sent += chunk_bytes) answer += chunk;
  return answer + "0\r\n\r\n";
}

enum class Parse { none, reader, whole_buffer };

// Seconds to ask for the answer and read it in 8 KiB pieces into one growing buffer until
// the server closes or the parse has its outcome.
double read_answer(std::uint16_t port, Parse parse) {
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(port);
  constexpr std::string_view request = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    std::abort();
  }
  std::string received;
  std::vector<char> piece(8192);
  LocalAnswerReader reader;
  for (;;) {
    if (parse == Parse::reader && !std::holds_alternative<LocalIncomplete>(reader.read(received, false))) break;
    if (parse == Parse::whole_buffer &&
        !std::holds_alternative<LocalIncomplete>(local_http_read_response(received, false))) {
      break;
    }
    const ssize_t got = ::recv(fd, piece.data(), piece.size(), 0);
    if (got <= 0) break;
    received.append(piece.data(), static_cast<std::size_t>(got));
  }
  if (parse == Parse::reader) benchmark::DoNotOptimize(reader.read(received, true));
  ::close(fd);
  benchmark::DoNotOptimize(received);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Per iteration: the plain read, then the parse, each over its own connection.
void read_beside_plain(benchmark::State& state, bool chunked, Parse parse) {
  RawTcpFixture server({.reply = large_answer(chunked), .close_after = true, .silent = false});
  double plain = 0;
  double read = 0;
  for (auto _ : state) {
    plain += read_answer(server.port(), Parse::none);
    const double this_read = read_answer(server.port(), parse);
    read += this_read;
    state.SetIterationTime(this_read);
  }
  state.counters["plain_read_ms"] = 1000 * plain / static_cast<double>(state.iterations());
  state.counters["speed_vs_plain_read"] = plain / read;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer_body_bytes));
}

void BM_LocalAnswerReader64MiB(benchmark::State& state) {
  read_beside_plain(state, state.range(0) == 1, Parse::reader);
}
BENCHMARK(BM_LocalAnswerReader64MiB)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"chunked"})
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_LocalAnswerWholeBufferEachRead64MiB(benchmark::State& state) {
  read_beside_plain(state, true, Parse::whole_buffer);
}
BENCHMARK(BM_LocalAnswerWholeBufferEachRead64MiB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
