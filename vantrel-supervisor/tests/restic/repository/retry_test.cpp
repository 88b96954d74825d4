#include "supervisor/restic/repository/retry.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::supervisor::restic {
namespace {

using std::chrono::milliseconds;

// Lines restic 0.18 wrote on its error stream while it could not get through to a
// repository, word for word: a name that does not resolve, a loopback port that refuses,
// a repository that went away in the middle of a backup, a storage that answers 503 (and
// two made after them, for a pause of minutes and a request cut off).
TEST(ResticRetryLines, EachRetryGivesItsReasonAndTheTimeToTheNextTry) {
  struct Case {
    std::string line;
    std::string operation;
    milliseconds delay;
    bool unreachable;
    std::string sentence;  // for the host "backups.example"
  };
  const Case cases[] = {
      {R"(Stat(<config/>) returned error, retrying after 2.66841284s: Head "https://:***@nonexistent.invalid/config": dial tcp: lookup nonexistent.invalid: no such host)",
       "Stat(<config/>)", milliseconds(2668), true,
       "The backup storage at backups.example cannot be reached yet: no such host; trying again in 3 s."},
      {R"(Stat(<config/>) returned error, retrying after 808.188965ms: Head "https://:***@127.0.0.1:33927/r/config": dial tcp 127.0.0.1:33927: connect: connection refused)",
       "Stat(<config/>)", milliseconds(808), true,
       "The backup storage at backups.example cannot be reached yet: connection refused; trying again in 1 s."},
      {R"(Stat(<config/>) returned error, retrying after 1.17676585s: Head "https://:***@nonexistent.invalid/config": dial tcp: lookup nonexistent.invalid on 127.0.0.1:53: read udp 127.0.0.1:48674->127.0.0.1:53: read: connection refused)",
       "Stat(<config/>)", milliseconds(1177), true,
       "The backup storage at backups.example cannot be reached yet: connection refused; trying again in 2 s."},
      {R"(Stat(<config/>) returned error, retrying after 817.759053ms: Head "https://:***@nonexistent.invalid/config": dial tcp: lookup nonexistent.invalid on 10.255.255.53:53: dial udp 10.255.255.53:53: connect: network is unreachable)",
       "Stat(<config/>)", milliseconds(818), true,
       "The backup storage at backups.example cannot be reached yet: network is unreachable; trying again in 1 s."},
      {R"(List(lock) returned error, retrying after 9.098430541s: List: Get "https://:***@127.0.0.1:38111/r/locks/": dial tcp 127.0.0.1:38111: connect: connection refused)",
       "List(lock)", milliseconds(9098), true,
       "The backup storage at backups.example cannot be reached yet: connection refused; trying again in 10 s."},
      {R"(Remove(<lock/701e65a948>) returned error, retrying after 41.155464312s: client.Do: Delete "https://:***@127.0.0.1:38111/r/locks/701e65a94810381246330af9489583c8cff00eba427ba0eede74d07a4d7efddc": dial tcp 127.0.0.1:38111: connect: connection refused)",
       "Remove(<lock/701e65a948>)", milliseconds(41155), true,
       "The backup storage at backups.example cannot be reached yet: connection refused; trying again in 42 s."},
      {"Stat(<config/>) returned error, retrying after 1.000915792s: unexpected HTTP response (503): 503 Service "
       "Unavailable",
       "Stat(<config/>)", milliseconds(1001), false,
       "The backup storage at backups.example cannot be used yet: 503 Service Unavailable; trying again in 2 s."},
      // Go writes a minute and more so.
      {"Save(<data/0a1b2c3d4e>) returned error, retrying after 1m2.5s: unexpected HTTP response (503): 503 Service "
       "Unavailable",
       "Save(<data/0a1b2c3d4e>)", milliseconds(62500), false,
       "The backup storage at backups.example cannot be used yet: 503 Service Unavailable; trying again in 63 s."},
      // What restic 0.18 says of a repository that answers a byte at a time: its handshake runs
      // out of time, and a connection that stopped moving is dropped by HTTP/2's own check.
      {R"(Stat(<config/>) returned error, retrying after 996.821777ms: Head "https://:***@127.0.0.1:18432/r/config": net/http: TLS handshake timeout)",
       "Stat(<config/>)", milliseconds(997), true,
       "The backup storage at backups.example cannot be reached yet: TLS handshake timeout; trying again in 1 s."},
      {R"(Save(<data/73df218baa>) returned error, retrying after 1.104250583s: Post "https://:***@127.0.0.1:18432/r/data/73df218baa9d71396d683484623a792a8c3241ea9740cc7d1774eea4fb6fa121": http2: client connection lost)",
       "Save(<data/73df218baa>)", milliseconds(1104), true,
       "The backup storage at backups.example cannot be reached yet: client connection lost; trying again in 2 s."},
      {R"(Load(<data/0a1b2c3d4e>, 0, 0) returned error, retrying after 500µs: Get "https://:***@b/r/data/0a": EOF)",
       "Load(<data/0a1b2c3d4e>, 0, 0)", milliseconds(1), true,
       "The backup storage at backups.example cannot be reached yet: EOF; trying again in 1 s."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto retry = parse_restic_retry(c.line);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->operation, c.operation);
    EXPECT_EQ(retry->delay, c.delay);
    EXPECT_EQ(retry->unreachable, c.unreachable);
    EXPECT_EQ(restic_retry_sentence("backups.example", *retry), c.sentence);
    EXPECT_TRUE(restic_retry_text(c.sentence));
  }
}

TEST(ResticRetryLines, EveryOtherLineIsNoRetry) {
  for (const std::string_view line : {
           "",
           "[2Ksignal interrupt received, cleaning up",
           "Fatal: unable to open config file: context canceled",
           "Is there a repository at the following location?",
           R"({"message_type":"status","percent_done":0.5})",
           "returned error, retrying after 1s: no operation before it",
           "Stat(<config/>) returned error, retrying after soon: connection refused",
           "Stat(<config/>) returned error, retrying after 1s",
           "Stat(<config/>) returned error, retrying after 1.2.3s: connection refused",
           "Stat(<config/>) returned error, retrying after 5d: connection refused",
           "Stat(<config/>) operation successful after 3 retries",
       }) {
    EXPECT_FALSE(parse_restic_retry(line)) << line;
  }
  EXPECT_TRUE(restic_retry_succeeded("Stat(<config/>) operation successful after 3 retries"));
  EXPECT_FALSE(restic_retry_succeeded("operation successful after 3 retries"));
  EXPECT_FALSE(restic_retry_succeeded("Stat(<config/>) operation successful after 3 retries, or not"));
  EXPECT_FALSE(restic_retry_succeeded("Stat(<config/>) returned error, retrying after 1s: EOF"));
}

TEST(ResticRetryLines, TheHostOfTheRepositoryIsNamedWithoutItsCredentials) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"rest:https://backups.example/demo/", "backups.example"},
      {"rest:https://user:secret@host.example:8000/r/", "host.example:8000"},
      {"REST:HTTPS://[::1]:8000/r", "[::1]:8000"},
      {"rest:https://a@b@c.example?x", "c.example"},
      {"rest:https://", ""},
  };
  for (const auto& [repository, host] : cases) EXPECT_EQ(restic_repository_host(repository), host) << repository;
}

TEST(ResticRetryLines, AGivenUpRepositoryIsToldWithHowLongAndWhy) {
  const auto unreachable = parse_restic_retry(
      R"(Stat(<config/>) returned error, retrying after 2.6s: Head "https://:***@x/config": dial tcp: lookup x: no such host)");
  const auto failing =
      parse_restic_retry("Save(<data/0a>) returned error, retrying after 1s: server response unexpected: 503 x (503)");
  ASSERT_TRUE(unreachable && failing);
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {restic_gave_up_sentence("backups.example", *unreachable, std::chrono::minutes(2)),
       "The backup storage at backups.example could not be reached for 2 minutes: no such host. Check this "
       "computer's internet connection and try again."},
      {restic_gave_up_sentence("backups.example", *unreachable, milliseconds(1500)),
       "The backup storage at backups.example could not be reached for 2 seconds: no such host. Check this "
       "computer's internet connection and try again."},
      {restic_gave_up_sentence("", *unreachable, std::chrono::seconds(1)),
       "The backup storage could not be reached for 1 second: no such host. Check this computer's internet "
       "connection and try again."},
      {restic_gave_up_sentence("backups.example", *failing, std::chrono::seconds(60)),
       "The backup storage at backups.example kept failing for 1 minute: 503 x (503). Try again later."},
      // A storage that answered is too slow, told with what went out towards it, or, when
      // nothing did, what it answered: bytes a nearer end took are not bytes it took.
      {restic_slow_sentence("backups.example", 1067528, 0, std::chrono::minutes(2), true),
       "The backup storage at backups.example is too slow: restic waited on it for 2 minutes, long enough for the "
       "1,067,528 bytes sent to it to have reached it at 10 kB a second. Check this computer's internet connection "
       "and try again."},
      {restic_slow_sentence("backups.example", 1, 57, std::chrono::seconds(3), true, 100'000),
       "The backup storage at backups.example is too slow: restic waited on it for 3 seconds, long enough for the 1 "
       "byte sent to it to have reached it at 100 kB a second. Check this computer's internet connection and try "
       "again."},
      {restic_slow_sentence("backups.example", 0, 1, std::chrono::seconds(3), true),
       "The backup storage at backups.example is too slow: restic waited on it for 3 seconds, and it answered only 1 "
       "byte. Check this computer's internet connection and try again."},
      {restic_slow_sentence("backups.example", 0, 0, std::chrono::seconds(3), true),
       "The backup storage at backups.example is too slow: restic waited on it for 3 seconds, and it answered "
       "nothing. Check this computer's internet connection and try again."},
      // One that never answered is not reached, whatever a nearer end took or said.
      {restic_slow_sentence("backups.example", 900, 117, std::chrono::seconds(3), false),
       "The backup storage at backups.example could not be reached for 3 seconds: it did not answer in that time. "
       "Check this computer's internet connection and try again."},
      {restic_transit_sentence("backups.example", 1048576, 10'000),
       "The backup storage at backups.example has not confirmed yet the 1,048,576 bytes that went out towards it: "
       "something on the way may still be passing them on. The backup waits as long as they could still be "
       "reaching it at 10 kB a second."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected);
    EXPECT_TRUE(restic_retry_text(c.text));
  }
  EXPECT_EQ(restic_lock_left_sentence("backups.example"),
            "The backup storage at backups.example may still hold this computer's lock from the run that was given "
            "up: other computers take it for one in use for up to 30 minutes, and the next backup from this computer "
            "removes it.");
  EXPECT_FALSE(restic_retry_text("restic backup failed: Fatal: wrong password or no key found"));
  EXPECT_FALSE(restic_retry_text("The backup repository's address is not one Vantrel uses."));
}

}  // namespace
}  // namespace vantrel::supervisor::restic
