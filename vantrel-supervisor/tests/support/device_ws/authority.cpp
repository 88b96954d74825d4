#include "support/device_ws/authority.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/temp_dir.hpp"

namespace vantrel::test {
namespace {

namespace asio = boost::asio;
using supervisor::device_ws::IssuedCertificate;

asio::awaitable<std::expected<IssuedCertificate, std::string>> answer_order(std::shared_ptr<FakeAuthority> authority) {
  AuthorityReply reply = authority->next();
  if (reply.hang) {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await never.async_wait(asio::use_awaitable);
  }
  if (reply.certificate)
    co_return IssuedCertificate{reply.certificate->chain_pem, reply.certificate->key_pem, unix_seconds_now()};
  co_return std::unexpected(reply.refusal);
}

}  // namespace

void FakeAuthority::script(std::deque<AuthorityReply> replies) {
  std::lock_guard guard(lock_);
  replies_ = std::move(replies);
}

AuthorityReply FakeAuthority::next() {
  ++orders_;
  std::lock_guard guard(lock_);
  if (replies_.empty()) return AuthorityReply{std::nullopt, "the fake authority has nothing scripted", false};
  AuthorityReply reply = replies_.front();
  if (replies_.size() > 1) replies_.pop_front();
  return reply;
}

void order_from(const std::shared_ptr<FakeAuthority>& authority) {
  supervisor::device_ws::use_certificate_order(
      [authority](std::string, std::filesystem::path, std::uint16_t, bool) { return answer_order(authority); });
}

std::uint64_t unix_seconds_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

void write_store(const std::filesystem::path& folder, const TestCertificate& certificate, std::uint64_t age_seconds) {
  std::filesystem::create_directories(folder);
  write_file(folder / "chain.pem", certificate.chain_pem);
  write_file(folder / "key.pem", certificate.key_pem);
  write_file(folder / "issued-at", std::to_string(unix_seconds_now() - age_seconds));
}

}  // namespace vantrel::test
