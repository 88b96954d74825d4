// A certificate authority for device WebSocket tests, put in place of the ACME order: each
// order takes the next scripted reply (or the last one again): a certificate, a refusal, or
// no answer at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "supervisor/device_ws/certificates/ordering.hpp"
#include "supervisor/device_ws/server.hpp"
#include "support/device_ws/certificates.hpp"

namespace vantrel::test {

struct AuthorityReply {
  std::optional<TestCertificate> certificate;  // issued now
  std::string refusal;                         // without a certificate
  bool hang = false;                           // never answers
};

class FakeAuthority {
 public:
  // Scripts the replies, in order; the last one repeats.
  void script(std::deque<AuthorityReply> replies);
  [[nodiscard]] int orders() const { return orders_.load(); }
  AuthorityReply next();

 private:
  std::atomic<int> orders_{0};
  std::mutex lock_;  // guards `replies_`
  std::deque<AuthorityReply> replies_;
};

// Makes servers started from now on order from `authority`.
void order_from(const std::shared_ptr<FakeAuthority>& authority);

// Seconds since 1970 now.
[[nodiscard]] std::uint64_t unix_seconds_now();

// Writes a store holding `certificate`, issued `age_seconds` ago.
void write_store(const std::filesystem::path& folder, const TestCertificate& certificate, std::uint64_t age_seconds);

}  // namespace vantrel::test
