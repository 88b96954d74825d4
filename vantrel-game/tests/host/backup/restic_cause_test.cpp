// The causes restic names for itself, read from what restic 0.18 prints for each.
#include "game/host/backup/restic_cause.hpp"

#include <gtest/gtest.h>

namespace vantrel::game::host_reports {
namespace {

TEST(ResticCause, ResticsOwnFatalErrorsAreTheirCausesAndTheConnectionsAreNone) {
  struct Case {
    std::string_view error;
    std::optional<ResticCause> cause;
  };
  const Case cases[] = {
      {"restic backup failed: Fatal: wrong password or no key found", ResticCause::wrong_password},
      {"restic snapshots failed: Fatal: repository does not exist: unable to open config file: <config/> does not "
       "exist\nIs there a repository at the following location?\nrest:https://127.0.0.1:1/r/",
       ResticCause::repository_missing},
      {"restic backup failed: unable to create lock in backend: repository is already locked exclusively by PID "
       "4242 on otherhost by someone (UID 1000, GID 1000)\nlock was created at 2026-12-25 23:14:52 (3m0s ago)",
       ResticCause::locked},
      {"restic backup failed: Fatal: unable to open repository at rest:https://127.0.0.1:1/r/: Get "
       "\"https://127.0.0.1:1/r/config\": dial tcp 127.0.0.1:1: connect: connection refused",
       std::nullopt},
      {"restic backup failed: Fatal: unable to save snapshot: unexpected HTTP response (403): 403 Forbidden",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(restic_cause(c.error), c.cause) << c.error;
  // Told to the person in the product's words, never as a connection to check.
  for (const auto cause : {ResticCause::wrong_password, ResticCause::repository_missing, ResticCause::locked}) {
    const std::string sentence = restic_cause_backup_sentence(cause);
    EXPECT_EQ(sentence.find("connection"), std::string::npos) << sentence;
    EXPECT_EQ(sentence.find("restic backup failed"), std::string::npos) << sentence;
  }
}

}  // namespace
}  // namespace vantrel::game::host_reports
