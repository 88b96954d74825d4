#include "game/host/clients/reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <numeric>
#include <thread>

#include "supervisor/files/write_all.hpp"
#include "support/child_lines.hpp"
#include "support/socket_pair.hpp"

namespace vantrel::game::host {
namespace {

using test::socket_pair;

// The reader thread with the test in the loop's place: what it posts is read here.
class ClientReader : public ::testing::Test {
 protected:
  void SetUp() override {
    auto channel = supervisor::make_unbounded_channel<HostMessage>();
    receiver.emplace(std::move(channel.receiver));
    auto started = start_client_reader(std::move(channel.sender));
    ASSERT_TRUE(started) << started.error();
    link = std::move(*started);
  }

  // The flow of the client `id`, as the loop would make it.
  std::shared_ptr<ClientFlow> flow(ClientId id) {
    auto& made = flows[id];
    if (!made) made = std::make_shared<ClientFlow>(link.asker(id));
    return made;
  }

  // The client's end of a connection handed to the reader under `id`.
  supervisor::unique_fd connect(ClientId id) {
    auto pair = socket_pair();
    link.hand_over(id, std::move(pair.host_side), flow(id));
    return std::move(pair.client_side);
  }

  // The next post as "<client> <request>" or "<client> gone"; empty when none came.
  std::string next_post(std::chrono::milliseconds wait = test::long_wait) {
    auto received = receiver->receive_until(std::chrono::steady_clock::now() + wait);
    if (received.status != supervisor::ReceiveStatus::item) return {};
    if (auto* request = std::get_if<ClientRequest>(&*received.item)) {
      return fmt::format("{} {}", request->client, request->request.dump());
    }
    if (auto* gone = std::get_if<ClientGone>(&*received.item)) return fmt::format("{} gone", gone->client);
    return "something else";
  }

  static bool send_all(int fd, std::string_view bytes) { return supervisor::socket_write_all(fd, bytes).has_value(); }

  // Sends one request from the client `id` and takes every post until it arrives; the
  // requests of other clients taken meanwhile are kept, so that they still count as
  // waiting for the loop. When a second probe's request arrives, every turn the reader
  // gave the other clients before it was sent has been posted.
  bool probe(ClientId id, int fd) {
    if (!send_all(fd, "{\"probe\":true}\n")) return false;
    const auto give_up = std::chrono::steady_clock::now() + test::long_wait;
    while (true) {
      auto received = receiver->receive_until(give_up);
      if (received.status != supervisor::ReceiveStatus::item) return false;
      const auto* request = std::get_if<ClientRequest>(&*received.item);
      if (request != nullptr && request->client == id) return true;
      kept.push_back(std::move(*received.item));
    }
  }
  bool probe_twice(ClientId id, int fd) { return probe(id, fd) && probe(id, fd); }

  [[nodiscard]] std::size_t kept_of(ClientId id) const {
    return static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), [&](const HostMessage& message) {
      const auto* request = std::get_if<ClientRequest>(&message);
      return request != nullptr && request->client == id;
    }));
  }

  // Takes posts, keeping them, until `count` requests of the client `id` are kept.
  bool keep_until(ClientId id, std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + test::long_wait;
    while (kept_of(id) < count) {
      auto received = receiver->receive_until(give_up);
      if (received.status != supervisor::ReceiveStatus::item) return false;
      kept.push_back(std::move(*received.item));
    }
    return true;
  }

  // The loop's part: handles (drops) the oldest `count` kept messages, noting the "n" of
  // each request that has one.
  void handle_kept(std::size_t count) {
    for (std::size_t i = 0; i < count && !kept.empty(); ++i) {
      if (const auto* request = std::get_if<ClientRequest>(&kept.front()); request != nullptr) {
        if (const auto n = request->request.find("n"); n != request->request.end()) handled.push_back(n->get<int>());
      }
      kept.pop_front();
    }
  }

  // True when the host's side of the connection closes within the long wait.
  static bool closed(int fd) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(test::long_wait).count())) != 1) return false;
    char byte = 0;
    return ::read(fd, &byte, 1) == 0;
  }

  std::optional<supervisor::Receiver<HostMessage>> receiver;
  ClientReaderLink link;
  std::map<ClientId, std::shared_ptr<ClientFlow>> flows;
  std::deque<HostMessage> kept;
  std::vector<int> handled;
};

TEST_F(ClientReader, LinesAreCutWhereverTheReadsFall) {
  auto pair = socket_pair();
  // A descriptor of the host's side kept here, to see what the reader has taken.
  const supervisor::unique_fd watched(::fcntl(pair.host_side.get(), F_DUPFD_CLOEXEC, 3));
  link.hand_over(7, std::move(pair.host_side), flow(7));
  const int client = pair.client_side.get();

  ASSERT_TRUE(send_all(client, R"({"cmd":)"));
  ASSERT_TRUE(test::eventually([&] {
    int unread = -1;
    return ::ioctl(watched.get(), FIONREAD, &unread) == 0 && unread == 0;
  }));
  // The rest of the line, two more in the same read (one of them not an object), and a
  // last line the end of the stream finishes.
  ASSERT_TRUE(send_all(client, "\"status\"}\n[1]\n{\"a\":1}\n{\"b\":2}"));
  (void)::shutdown(client, SHUT_WR);
  EXPECT_EQ(next_post(), R"(7 {"cmd":"status"})");
  EXPECT_EQ(next_post(), R"(7 {"a":1})");
  EXPECT_EQ(next_post(), R"(7 {"b":2})");
  EXPECT_EQ(next_post(), "7 gone");
}

TEST_F(ClientReader, AClientThatNeverPausesDoesNotHoldUpAnother) {
  auto flooding = connect(1);
  auto asking = connect(2);
  // Numbered lines of 1 KiB, sent one at a time as fast as the socket takes them.
  constexpr std::size_t kLineBytes = 1024;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (std::uint64_t n = 1; !stop.load(); ++n) {
      std::string line = fmt::format(R"({{"n":{},"pad":")", n);
      line.append(kLineBytes - line.size() - 3, 'x').append("\"}\n");
      if (!send_all(flooding.get(), line)) return;
      sent.store(n);
    }
  });
  EXPECT_TRUE(next_post().starts_with(R"(1 {"n":1,)"));

  ASSERT_TRUE(send_all(asking.get(), "{\"cmd\":\"status\"}\n"));
  // Lines begun after the request was in the socket: the flooding client's reads between
  // the request coming and its being read.
  const std::uint64_t begun_after = sent.load() + 1;
  std::size_t read_meanwhile = 0;
  bool answered = false;
  const auto give_up = std::chrono::steady_clock::now() + test::long_wait;
  while (!answered && std::chrono::steady_clock::now() < give_up) {
    auto received = receiver->receive_until(give_up);
    if (received.status != supervisor::ReceiveStatus::item) break;
    const auto* request = std::get_if<ClientRequest>(&*received.item);
    if (request == nullptr) break;
    answered = request->client == 2;
    if (request->client == 1 && request->request.at("n").get<std::uint64_t>() > begun_after) ++read_meanwhile;
  }
  stop.store(true);
  (void)::shutdown(flooding.get(), SHUT_RDWR);
  flood.join();
  EXPECT_TRUE(answered);
  // The reader takes at most 64 KiB of one client at a turn; a request that comes during
  // one turn is read after the next.
  EXPECT_LE(read_meanwhile, 2 * 64 * 1024 / kLineBytes + 2);
}

// Requests the loop has not taken hold their client back: with 64 waiting it is not read,
// and it is read again once fewer than half wait. What it sent meanwhile waits in its
// socket, and all of it comes, in order.
TEST_F(ClientReader, AClientIsNotReadWhileSixtyFourOfItsRequestsWait) {
  auto flooding = connect(1);
  auto probing = connect(2);
  constexpr int kRequests = 200;
  std::string lines;
  for (int n = 1; n <= kRequests; ++n) lines += fmt::format("{{\"n\":{}}}\n", n);
  ASSERT_TRUE(send_all(flooding.get(), lines));

  ASSERT_TRUE(keep_until(1, kMostWaitingRequests));
  ASSERT_TRUE(probe_twice(2, probing.get()));
  EXPECT_EQ(kept_of(1), kMostWaitingRequests);

  // Half of them handled: half still wait, and the client is still not read.
  handle_kept(kMostWaitingRequests / 2);
  ASSERT_TRUE(probe_twice(2, probing.get()));
  EXPECT_EQ(kept_of(1), kMostWaitingRequests / 2);

  // One more: fewer than half wait, and it is read until 64 wait again.
  handle_kept(1);
  ASSERT_TRUE(keep_until(1, kMostWaitingRequests));
  ASSERT_TRUE(probe_twice(2, probing.get()));
  EXPECT_EQ(kept_of(1), kMostWaitingRequests);

  while (true) {
    handle_kept(kept.size());
    if (handled.size() >= static_cast<std::size_t>(kRequests)) break;
    ASSERT_TRUE(keep_until(1, 1)) << handled.size() << " requests came";
  }
  std::vector<int> expected(kRequests);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(handled, expected);
}

// Lines not yet written to a client hold it back too: with 1 MiB unsent it is not read
// until less than half is left, or until its writer has ended (nothing will be written to
// it any more). Read again, its end is seen as before.
TEST_F(ClientReader, AClientIsNotReadWhileAMebibyteOfLinesForItIsUnsent) {
  struct Case {
    ClientId id;
    bool writer_ends;
  };
  for (const Case& c : {Case{1, false}, Case{3, true}}) {
    SCOPED_TRACE(c.writer_ends ? "writer ended" : "lines written");
    flow(c.id)->line_queued(kMostUnsentBytes, false);
    auto client = connect(c.id);
    auto probing = connect(c.id + 1);
    ASSERT_TRUE(send_all(client.get(), "{\"a\":1}\n{\"a\":2}\n"));
    ASSERT_TRUE(probe_twice(c.id + 1, probing.get()));
    EXPECT_EQ(kept_of(c.id), 0u);
    if (c.writer_ends) {
      flow(c.id)->writer_ended();
    } else {
      flow(c.id)->line_gone(kMostUnsentBytes / 2, false);
      ASSERT_TRUE(probe_twice(c.id + 1, probing.get()));
      EXPECT_EQ(kept_of(c.id), 0u);
      flow(c.id)->line_gone(1, false);
    }
    ASSERT_TRUE(keep_until(c.id, 2));
    client.reset();
    EXPECT_EQ(next_post(), fmt::format("{} gone", c.id));
    handle_kept(kept.size());
  }
}

// An ask to look at a client again can reach the reader when it no longer holds that
// client (it let go of a hold it had just taken, as the counts fell meanwhile). That ask
// is still seen, so the client's next hold is asked back too: it is read again once the
// host has caught up.
TEST_F(ClientReader, AnAskForAClientNoLongerHeldDoesNotKeepItsNextHoldFromBeingAskedBack) {
  auto client = connect(1);
  auto probing = connect(2);
  // The reader's half of that moment, played here: the client held while ahead, then
  // caught up, which asks the reader to look at it, a client it reads all along.
  flow(1)->line_queued(kMostUnsentBytes, false);
  ASSERT_TRUE(flow(1)->hold_if_ahead());
  flow(1)->line_gone(kMostUnsentBytes, false);
  ASSERT_TRUE(probe_twice(2, probing.get()));

  constexpr int kRequests = 200;
  std::string lines;
  for (int n = 1; n <= kRequests; ++n) lines += fmt::format("{{\"n\":{}}}\n", n);
  ASSERT_TRUE(send_all(client.get(), lines));
  while (handled.size() < static_cast<std::size_t>(kRequests)) {
    ASSERT_TRUE(keep_until(1, 1)) << handled.size() << " requests came";
    handle_kept(kept.size());
  }
}

TEST_F(ClientReader, LettingGoOfTheLinkEndsTheReaderAndClosesEveryClient) {
  auto first = connect(1);
  auto second = connect(2);
  ASSERT_TRUE(send_all(first.get(), "{\"cmd\":\"status\"}\n"));
  EXPECT_EQ(next_post(), R"(1 {"cmd":"status"})");
  link = ClientReaderLink{};
  EXPECT_TRUE(closed(first.get()));
  EXPECT_TRUE(closed(second.get()));
  // The thread has ended: the loop's channel has no sender left.
  EXPECT_EQ(receiver->receive_until(std::chrono::steady_clock::now() + test::long_wait).status,
            supervisor::ReceiveStatus::disconnected);
}

}  // namespace
}  // namespace vantrel::game::host
