// The waits of the blocking HTTP routines, kept in one record so that tests can shorten
// them. The program never changes them.
#pragma once

#include <array>
#include <chrono>
#include <functional>

namespace vantrel::supervisor {

struct HttpTiming {
  // Pauses after failed attempts 1, 2 and 3.
  std::array<std::chrono::milliseconds, 3> retry_pauses{
      std::chrono::milliseconds(2000), std::chrono::milliseconds(5000), std::chrono::milliseconds(10000)};
  // The longest pause a server's Retry-After can ask for.
  std::chrono::milliseconds retry_after_cap{std::chrono::seconds(30)};
  // Download clients: the longest wait for an answer, and for each read of its body.
  std::chrono::milliseconds download_wait{std::chrono::seconds(600)};
  // Product API client: the longest wait for the answer and its body together.
  std::chrono::milliseconds api_wait{std::chrono::seconds(30)};
  // How a pause is slept; a plain sleep.
  std::function<void(std::chrono::milliseconds)> pause;
};

// The timing in force (a copy).
[[nodiscard]] HttpTiming http_timing();
// Replaces it; a missing `pause` means a plain sleep. For tests.
void set_http_timing(HttpTiming timing);

}  // namespace vantrel::supervisor
