#include "game/demux/crossplay_listener.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "supervisor/children/command.hpp"
#include "supervisor/files/read_file.hpp"
#include "support/child_lines.hpp"
#include "support/free_port.hpp"
#include "support/http_fixture.hpp"
#include "support/loopback_connect.hpp"
#include "support/stderr_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace vantrel::game::demux {
namespace {

using Clock = std::chrono::steady_clock;
using supervisor::unique_fd;
using test::connect_loopback;

void send_text(int fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Reads until `count` bytes came, the peer closed, or the wait ran out.
std::string receive_text(int fd, std::size_t count, std::chrono::milliseconds wait = test::long_wait) {
  std::string got;
  const auto deadline = Clock::now() + wait;
  while (got.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// True once the peer has closed (end of stream) within the wait.
bool closed_by_peer(int fd) {
  const auto deadline = Clock::now() + test::long_wait;
  while (Clock::now() < deadline) {
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    if (n <= 0) return true;
  }
  return false;
}

// A stand-in for the Java server: accepts connections, keeps what each sends, echoes it
// back, and notes when the first bytes (or the end) of each arrived.
class EchoTarget {
 public:
  EchoTarget() {
    listener_ = unique_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 64), 0);
    socklen_t size = sizeof address;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~EchoTarget() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    accepter_.join();
    {
      std::lock_guard guard(lock_);
      for (auto& c : connections_) ::shutdown(c.socket->get(), SHUT_RDWR);
    }
    for (auto& reader : readers_) reader.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

  struct Seen {
    std::string bytes;
    Clock::time_point accepted;
    bool ended = false;
  };

  // The connections' records once `done` holds for them (or after the long wait).
  std::vector<Seen> wait_until(const std::function<bool(const std::vector<Seen>&)>& done) {
    std::unique_lock guard(lock_);
    std::vector<Seen> out;
    changed_.wait_for(guard, test::long_wait, [&] {
      out.clear();
      for (const auto& c : connections_) out.push_back(c.seen);
      return done(out);
    });
    return out;
  }

  // Once `count` connections have sent at least `bytes` each, or ended.
  std::vector<Seen> wait_for(std::size_t count, std::size_t bytes) {
    return wait_until([&](const std::vector<Seen>& seen) {
      if (seen.size() < count) return false;
      for (const auto& s : seen) {
        if (s.bytes.size() < bytes && !s.ended) return false;
      }
      return true;
    });
  }

  // Once exactly `count` connections have come and all of them have ended.
  std::vector<Seen> wait_for_ended(std::size_t count) {
    return wait_until([&](const std::vector<Seen>& seen) {
      return seen.size() == count && std::all_of(seen.begin(), seen.end(), [](const Seen& s) { return s.ended; });
    });
  }

  // Closes the target's end of every connection.
  void close_all() {
    std::lock_guard guard(lock_);
    for (auto& c : connections_) ::shutdown(c.socket->get(), SHUT_RDWR);
  }

 private:
  struct Connection {
    std::shared_ptr<unique_fd> socket;
    Seen seen;
  };

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      auto socket = std::make_shared<unique_fd>(fd);
      std::size_t index;
      {
        std::lock_guard guard(lock_);
        index = connections_.size();
        connections_.push_back(Connection{socket, Seen{{}, Clock::now(), false}});
      }
      changed_.notify_all();
      readers_.emplace_back([this, socket, index] {
        char buffer[65536];
        for (;;) {
          const ssize_t n = ::recv(socket->get(), buffer, sizeof buffer, 0);
          if (n <= 0) break;
          (void)::send(socket->get(), buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
          std::lock_guard guard(lock_);
          connections_[index].seen.bytes.append(buffer, static_cast<std::size_t>(n));
          changed_.notify_all();
        }
        std::lock_guard guard(lock_);
        connections_[index].seen.ended = true;
        changed_.notify_all();
      });
    }
  }

  unique_fd listener_;
  std::uint16_t port_ = 0;
  std::thread accepter_;
  std::vector<std::thread> readers_;  // touched by the accept thread only, joined after it
  std::mutex lock_;                   // guards connections_
  std::condition_variable changed_;
  std::deque<Connection> connections_;
};

supervisor::ChildCommand program_command(std::string program, std::vector<std::string> args) {
  supervisor::ChildCommand command;
  command.program = std::move(program);
  command.args = std::move(args);
  return command;
}

protocol::Target loopback(std::uint16_t port) { return protocol::Target{.host = "127.0.0.1", .port = port}; }

class CrossplayListenerTest : public ::testing::Test {
 protected:
  // A listener on a free port with the echo target as Java and `signaling`.
  void open(protocol::Target signaling) {
    port_ = test::free_loopback_port();
    auto started = start_crossplay_listener(
        protocol::DemuxSpec{.listen_port = port_, .java = loopback(java_.port()), .signaling = std::move(signaling)});
    ASSERT_TRUE(started.has_value()) << started.error();
    listener_.emplace(std::move(*started));
  }

  EchoTarget java_;
  std::uint16_t port_ = 0;
  std::optional<CrossplayListener> listener_;
};

TEST(DemuxTarget, TlsAndHttpMethodsGoToSignalingAndEverythingElseToJava) {
  struct Case {
    std::string bytes;
    DemuxTarget target;
  };
  const Case cases[] = {
      {std::string("\x16\x03\x01\x02\x00", 5), DemuxTarget::signaling},
      {std::string("\x16\x03", 2), DemuxTarget::signaling},
      {std::string("\x16\x02\x01\x00", 4), DemuxTarget::java},
      {"GET / HTTP/1.1", DemuxTarget::signaling},
      {"POST", DemuxTarget::signaling},
      {"HEAD /", DemuxTarget::signaling},
      {"PUT /x", DemuxTarget::signaling},
      {"OPTIONS * HTTP/1.1", DemuxTarget::signaling},
      {"DELETE /x", DemuxTarget::signaling},
      {"PATCH /x", DemuxTarget::signaling},
      {"get / HTTP/1.1", DemuxTarget::java},
      {"GETX", DemuxTarget::java},
      {"GET", DemuxTarget::java},
      {std::string("\x10\x00\x05\x00", 4), DemuxTarget::java},
      {"", DemuxTarget::java},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_demux_target(c.bytes), c.target) << c.bytes;
}

TEST_F(CrossplayListenerTest, AGameClientsBytesReachJavaUnchangedBothWays) {
  test::HttpFixture unused;
  open(loopback(unused.port()));
  const std::string handshake("\x10\x00\xfb\x05\x09localhost\x63\xdd\x02", 16);
  const std::string lower_case_get = "get / HTTP/1.0\r\n\r\n";
  for (const std::string& bytes : {handshake, lower_case_get}) {
    unique_fd client = connect_loopback(port_);
    ASSERT_TRUE(client.valid());
    send_text(client.get(), bytes);
    EXPECT_EQ(receive_text(client.get(), bytes.size()), bytes);
  }
  const auto seen = java_.wait_for(2, lower_case_get.size());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].bytes, handshake);
  EXPECT_EQ(seen[1].bytes, lower_case_get);
  EXPECT_TRUE(unused.requests().empty());
}

TEST_F(CrossplayListenerTest, CurlReachesTheHttpSignalingService) {
  test::HttpFixture signaling;
  signaling.route("/", [](const test::FixtureRequest&) { return test::FixtureReply::text(200, "signaling here"); });
  open(loopback(signaling.port()));
  auto fetched = supervisor::capture_output(
      program_command("curl", {"-sS", "--max-time", "30", fmt::format("http://127.0.0.1:{}/", port_)}));
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->stdout_text, "signaling here") << fetched->stderr_text;
  EXPECT_EQ(signaling.requests_to("/").size(), 1u);
  EXPECT_TRUE(java_.wait_for(0, 0).empty());
}

// A target given by name goes through the resolver; one given as an address does not
// need it. Both are reached.
TEST_F(CrossplayListenerTest, ATargetNamedByHostNameIsResolvedAndReached) {
  test::HttpFixture signaling;
  signaling.route("/", [](const test::FixtureRequest&) { return test::FixtureReply::text(200, "by name"); });
  open(protocol::Target{.host = "localhost", .port = signaling.port()});
  unique_fd client = connect_loopback(port_);
  ASSERT_TRUE(client.valid());
  send_text(client.get(), "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  const std::string answer = receive_text(client.get(), std::string::npos);
  EXPECT_TRUE(answer.starts_with("HTTP/1.")) << answer;
  EXPECT_NE(answer.find("by name"), std::string::npos) << answer;
  EXPECT_EQ(signaling.requests_to("/").size(), 1u);
}

TEST_F(CrossplayListenerTest, OpensslClientReachesTheTlsSignalingService) {
  test::TempDir dir;
  const test::TestCa& ca = test::shared_test_ca();
  test::write_file(dir / "cert.pem", ca.server.certificate_pem);
  test::write_file(dir / "key.pem", ca.server.key_pem);
  test::write_file(dir / "root.pem", ca.root_pem);
  const std::uint16_t tls_port = test::free_loopback_port();
  supervisor::ChildCommand tls_server =
      program_command("openssl", {"s_server", "-accept", fmt::format("127.0.0.1:{}", tls_port), "-cert",
                                  (dir / "cert.pem").string(), "-key", (dir / "key.pem").string(), "-www"});
  tls_server.stdin_mode = supervisor::Stdio::null;
  tls_server.stdout_mode = supervisor::Stdio::pipe;
  tls_server.stderr_mode = supervisor::Stdio::null;
  auto server = supervisor::spawn_child(std::move(tls_server));
  ASSERT_TRUE(server.has_value());
  struct KillOnExit {
    supervisor::ChildProcess& child;
    ~KillOnExit() {
      (void)child.handle->with_live_pid([](pid_t pid) { return ::kill(pid, SIGKILL); });
      (void)child.handle->wait();
    }
  } kill_server{*server};
  test::LineReader server_output(server->stdout_pipe.get());
  ASSERT_TRUE(server_output.until_prefix("ACCEPT").has_value());

  open(loopback(tls_port));
  auto session = supervisor::capture_output(program_command(
      "sh", {"-c", fmt::format("printf 'GET / HTTP/1.0\\r\\n\\r\\n' | openssl s_client -connect 127.0.0.1:{} "
                               "-servername localhost -CAfile '{}' -verify_return_error -quiet",
                               port_, (dir / "root.pem").string())}));
  ASSERT_TRUE(session.has_value());
  // s_server -www answers with a page about the session, which only the TLS target has.
  EXPECT_NE(session->stdout_text.find("HTTP/1.0 200 ok"), std::string::npos)
      << session->stdout_text << session->stderr_text;
  EXPECT_NE(session->stdout_text.find("Ciphers supported in s_server binary"), std::string::npos);
  EXPECT_TRUE(java_.wait_for(0, 0).empty());
}

TEST_F(CrossplayListenerTest, AQuietClientIsHandedToJavaWithWhatItSentAfterTheWait) {
  test::HttpFixture signaling;
  open(loopback(signaling.port()));
  // Nothing, a game client's first two bytes, and an HTTP method not yet complete.
  const std::vector<std::string> starts = {"", std::string("\x10\x00", 2), "GET"};
  std::vector<unique_fd> clients;
  const Clock::time_point connected_at = Clock::now();
  for (const std::string& bytes : starts) {
    clients.push_back(connect_loopback(port_));
    ASSERT_TRUE(clients.back().valid());
    if (!bytes.empty()) send_text(clients.back().get(), bytes);
  }
  const auto seen = java_.wait_for(3, 0);
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) {
    EXPECT_GE(s.accepted - connected_at, kDemuxPeekDeadline - std::chrono::milliseconds(100));
  }
  // What each sent before the wait reaches Java first, unchanged, and the relay goes on.
  for (const unique_fd& client : clients) send_text(client.get(), "+");
  std::vector<std::string> expected = {"+", std::string("\x10\x00+", 3), "GET+"};
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> bytes;
  java_.wait_until([&](const std::vector<EchoTarget::Seen>& now) {
    bytes.clear();
    for (const auto& s : now) bytes.push_back(s.bytes);
    std::sort(bytes.begin(), bytes.end());
    return bytes == expected;
  });
  EXPECT_EQ(bytes, expected);
  EXPECT_TRUE(signaling.requests().empty());
}

TEST_F(CrossplayListenerTest, ATargetThatIsDownGetsOneLineAndTheClientIsClosed) {
  const std::uint16_t down = test::free_loopback_port();
  port_ = test::free_loopback_port();
  auto started = start_crossplay_listener(
      protocol::DemuxSpec{.listen_port = port_, .java = loopback(down), .signaling = loopback(java_.port())});
  ASSERT_TRUE(started.has_value()) << started.error();
  bool closed = false;
  const std::string diagnostics = test::capture_stderr([&] {
    unique_fd client = connect_loopback(port_);
    ASSERT_TRUE(client.valid());
    send_text(client.get(), std::string("\x10\x00\x01\x02", 4));
    closed = closed_by_peer(client.get());
  });
  EXPECT_TRUE(closed);
  EXPECT_EQ(diagnostics, fmt::format("crossplay listener: Java at 127.0.0.1:{} did not take the connection: "
                                     "Connection refused\n",
                                     down));
  EXPECT_TRUE(java_.wait_for(0, 0).empty());
}

TEST_F(CrossplayListenerTest, ClosingEitherSideEndsTheRelay) {
  test::HttpFixture signaling;
  open(loopback(signaling.port()));

  unique_fd client = connect_loopback(port_);
  send_text(client.get(), "hello java");
  EXPECT_EQ(receive_text(client.get(), 10), "hello java");
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_TRUE(java_.wait_for(1, 100)[0].ended);
  EXPECT_TRUE(closed_by_peer(client.get()));

  unique_fd second = connect_loopback(port_);
  send_text(second.get(), "second one");
  EXPECT_EQ(receive_text(second.get(), 10), "second one");
  java_.close_all();
  EXPECT_TRUE(closed_by_peer(second.get()));
}

// More than the sockets and the relay can hold goes both ways at once: each direction must
// wait for its slow side without stalling the other.
TEST_F(CrossplayListenerTest, AStreamLargerThanTheBuffersGoesBothWaysWhole) {
  test::HttpFixture signaling;
  open(loopback(signaling.port()));
  std::string stream(std::size_t{16} << 20, '\0');
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>((i * 131) ^ (i >> 11));
  stream[0] = 0x10;  // a game client's start: neither TLS nor HTTP

  unique_fd client = connect_loopback(port_);
  ASSERT_TRUE(client.valid());
  std::thread writer([&] {
    std::string_view left = stream;
    while (!left.empty()) {
      const ssize_t sent = ::send(client.get(), left.data(), left.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      left.remove_prefix(static_cast<std::size_t>(sent));
    }
  });
  const std::string echoed = receive_text(client.get(), stream.size());
  writer.join();
  EXPECT_EQ(echoed.size(), stream.size());
  EXPECT_TRUE(echoed == stream);
  const auto seen = java_.wait_for(1, stream.size());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].bytes == stream);
}

TEST_F(CrossplayListenerTest, AfterAStopNewConnectionsAreRefusedAndRelaysGoOn) {
  test::HttpFixture signaling;
  open(loopback(signaling.port()));
  unique_fd client = connect_loopback(port_);
  send_text(client.get(), "before stop");
  EXPECT_EQ(receive_text(client.get(), 11), "before stop");

  stop_crossplay_listener(*listener_);
  EXPECT_FALSE(connect_loopback(port_).valid());
  send_text(client.get(), "after stop");
  EXPECT_EQ(receive_text(client.get(), 10), "after stop");
}

// A listener that has never had a connection sees its stop at once, not at its next
// connection, and its port is closed once the stop has returned.
TEST_F(CrossplayListenerTest, AnIdleListenerSeesItsStopAtOnceAndClosesItsPort) {
  test::HttpFixture signaling;
  open(loopback(signaling.port()));
  std::promise<void> stopped;
  std::future<void> stop_returned = stopped.get_future();
  std::thread stopper([&] {
    stop_crossplay_listener(*listener_);
    stopped.set_value();
  });
  const bool seen = stop_returned.wait_for(test::long_wait) == std::future_status::ready;
  // A listener deaf to its stop still wakes for a connection; this one lets the test end.
  if (!seen) (void)connect_loopback(port_);
  stopper.join();
  EXPECT_TRUE(seen) << "the stop was seen only once a connection came";
  EXPECT_FALSE(connect_loopback(port_).valid());
}

// This process's thread count as the kernel keeps it. A count of /proc/self/task entries
// can come out short: a thread that ends while the folder is read can hide another one.
std::size_t thread_count() {
  auto status = supervisor::read_whole_file("/proc/self/status");
  EXPECT_TRUE(status.has_value());
  if (!status) return 0;
  const std::size_t at = status->find("\nThreads:");
  EXPECT_NE(at, std::string::npos);
  if (at == std::string::npos) return 0;
  return std::stoul(status->substr(at + std::string_view("\nThreads:").size()));
}

// This process's thread count once it is at most `most`, or after the long wait: threads
// that end by themselves take a moment to be gone.
std::size_t thread_count_once_at_most(std::size_t most) {
  const auto deadline = Clock::now() + test::long_wait;
  std::size_t count = thread_count();
  while (count > most && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = thread_count();
  }
  return count;
}

// Connection threads that wait for a next connection end with the listener; none is left.
TEST_F(CrossplayListenerTest, NoConnectionThreadOutlivesTheListenerOnceItsConnectionsEnded) {
  test::HttpFixture signaling;
  const std::size_t before = thread_count();
  open(loopback(signaling.port()));
  for (int i = 0; i < 3; ++i) {
    unique_fd client = connect_loopback(port_);
    ASSERT_TRUE(client.valid());
    send_text(client.get(), "one client");
    EXPECT_EQ(receive_text(client.get(), 10), "one client");
  }
  java_.wait_for_ended(3);
  stop_crossplay_listener(*listener_);
  EXPECT_EQ(thread_count_once_at_most(before), before);
}

// A client that connects and says nothing holds its connection's thread for the whole wait;
// the listener keeps accepting meanwhile, so a client that comes after it is relayed first.
TEST_F(CrossplayListenerTest, QuietClientsDoNotHoldUpTheNextClientsRelay) {
  test::HttpFixture signaling;
  open(loopback(signaling.port()));
  // More quiet clients than threads are kept waiting, so that some need a thread started
  // while every other is taken.
  constexpr std::size_t kQuiet = 6;
  std::vector<unique_fd> quiet;
  for (std::size_t i = 0; i < kQuiet; ++i) {
    quiet.push_back(connect_loopback(port_));
    ASSERT_TRUE(quiet.back().valid());
  }
  const std::string hello("\x10\x00next", 6);
  unique_fd client = connect_loopback(port_);
  ASSERT_TRUE(client.valid());
  send_text(client.get(), hello);
  EXPECT_EQ(receive_text(client.get(), hello.size()), hello);
  // Java hears from the quiet ones only after their wait; the next client came first.
  const auto seen = java_.wait_for(kQuiet + 1, 0);
  ASSERT_EQ(seen.size(), kQuiet + 1);
  EXPECT_EQ(seen.front().bytes, hello);
}

// Connections that arrive together are each taken and relayed, and once they have ended
// no more threads are left waiting for the next ones than the listener keeps.
TEST_F(CrossplayListenerTest, ManyConnectionsArrivingAtOnceAreAllRelayed) {
  test::HttpFixture signaling;
  const std::size_t before = thread_count();
  open(loopback(signaling.port()));
  constexpr std::size_t kClients = 64;
  std::vector<unique_fd> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(connect_loopback(port_));
    ASSERT_TRUE(clients.back().valid());
  }
  const auto message = [](std::size_t i) {
    return fmt::format(
        "\x10"
        "client {:03}",
        i);
  };
  for (std::size_t i = 0; i < kClients; ++i) send_text(clients[i].get(), message(i));
  for (std::size_t i = 0; i < kClients; ++i) EXPECT_EQ(receive_text(clients[i].get(), message(i).size()), message(i));
  clients.clear();
  java_.wait_for_ended(kClients);
  // The listener's own thread and at most four more kept waiting.
  constexpr std::size_t kMostWaiting = 1 + 4;
  EXPECT_LE(thread_count_once_at_most(before + kMostWaiting), before + kMostWaiting);
}

// Past its limit of open connections the listener closes a new one at once, says so in one
// line however many it turns away, and takes connections again once one has ended.
TEST_F(CrossplayListenerTest, PastItsLimitNewConnectionsAreClosedUntilOneEnds) {
  // Each relayed connection holds nine descriptors in this process (both ends of both
  // legs, two pipes and its thread's wait on the listener).
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, 10 * kDemuxMostConnections) << "too few descriptors allowed for this test";

  test::HttpFixture signaling;
  open(loopback(signaling.port()));
  std::vector<unique_fd> clients;
  for (std::size_t i = 0; i < kDemuxMostConnections; ++i) {
    clients.push_back(connect_loopback(port_));
    ASSERT_TRUE(clients.back().valid());
    send_text(clients.back().get(), "held");
  }
  ASSERT_EQ(java_.wait_for(kDemuxMostConnections, 4).size(), kDemuxMostConnections);

  const std::string diagnostics = test::capture_stderr([&] {
    for (int i = 0; i < 2; ++i) {
      unique_fd extra = connect_loopback(port_);
      ASSERT_TRUE(extra.valid());
      send_text(extra.get(), "extra");
      EXPECT_EQ(receive_text(extra.get(), 5), "") << "connection " << i << " past the limit was relayed";
    }
  });
  EXPECT_EQ(diagnostics, fmt::format("crossplay listener: {} connections are open; new ones are closed until one "
                                     "ends\n",
                                     kDemuxMostConnections));

  clients.front().reset();
  // The freed place is taken back once the relay has seen the end; until then a new
  // connection may still be turned away.
  const auto deadline = Clock::now() + test::long_wait;
  std::string echoed;
  while (echoed.empty() && Clock::now() < deadline) {
    unique_fd again = connect_loopback(port_);
    ASSERT_TRUE(again.valid());
    send_text(again.get(), "again");
    echoed = receive_text(again.get(), 5);
  }
  EXPECT_EQ(echoed, "again");
}

TEST_F(CrossplayListenerTest, APortInUseIsReportedWithTheSystemsWords) {
  test::HttpFixture busy;
  auto started = start_crossplay_listener(
      protocol::DemuxSpec{.listen_port = busy.port(), .java = loopback(java_.port()), .signaling = loopback(1)});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Address already in use");
}

}  // namespace
}  // namespace vantrel::game::demux
