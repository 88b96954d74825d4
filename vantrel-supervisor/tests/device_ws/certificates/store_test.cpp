#include "supervisor/device_ws/certificates/store.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_mode.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::supervisor::device_ws {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(CertificateStore, ReadsTheIssueTimeLeniently) {
  struct Case {
    std::string issued_at;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"1700000000", 1700000000},
      {"1700000000\n", 1700000000},
      {" +1700000000 \r\n", 1700000000},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", {}},
      {"-5", {}},
      {"++5", {}},
      {"abc", {}},
      {"", {}},
      {"12 34", {}},
      {"0x10", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.issued_at);
    test::TempDir store;
    test::write_file(store / "chain.pem", "chain");
    test::write_file(store / "key.pem", "key");
    test::write_file(store / "issued-at", c.issued_at);
    const auto loaded = load_certificate_store(store.path());
    ASSERT_EQ(loaded.has_value(), c.expected.has_value());
    if (loaded) {
      EXPECT_EQ(*loaded, (StoredCertificate{"chain", "key", *c.expected}));
    }
  }
}

TEST(CertificateStore, AnythingMissingEmptyOrNotUtf8IsNoStore) {
  struct Case {
    std::string name;
    std::optional<std::string> chain, key, issued_at;
  };
  const std::vector<Case> cases = {
      {"no chain", std::nullopt, "key", "1"},
      {"no key", "chain", std::nullopt, "1"},
      {"no issued-at", "chain", "key", std::nullopt},
      {"empty chain", "", "key", "1"},
      {"empty key", "chain", "", "1"},
      {"key not UTF-8", "chain", "\xff\xfe", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir store;
    if (c.chain) test::write_file(store / "chain.pem", *c.chain);
    if (c.key) test::write_file(store / "key.pem", *c.key);
    if (c.issued_at) test::write_file(store / "issued-at", *c.issued_at);
    EXPECT_FALSE(load_certificate_store(store.path()).has_value());
  }
}

TEST(CertificateStore, PrivateFilesEndOwnerOnlyEvenOverAnOpenOne) {
  test::TempDir folder;
  const auto path = folder / "account.json";
  test::write_file(path, "old and longer than the new content");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_private_file(path, "{}").has_value());
  EXPECT_EQ(test::read_file(path), "{}");
  EXPECT_EQ(test::mode_of(path), 0600u);
  EXPECT_EQ(names_in(folder.path()), std::set<std::string>{"account.json"});
  const auto refused = write_private_file(folder / "missing" / "x", "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "No such file or directory");
}

TEST(CertificateStore, StoresTheThreeFilesAndMakesTheFolder) {
  test::TempDir root;
  const auto folder = root / "a" / "store";
  ASSERT_TRUE(store_certificate(folder, {"CHAIN", "KEY", 1700000123}).has_value());
  EXPECT_EQ(test::read_file(folder / "chain.pem"), "CHAIN");
  EXPECT_EQ(test::read_file(folder / "key.pem"), "KEY");
  EXPECT_EQ(test::read_file(folder / "issued-at"), "1700000123");
  EXPECT_EQ(test::mode_of(folder / "key.pem"), 0600u);
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"chain.pem", "issued-at", "key.pem"}));
  EXPECT_EQ(load_certificate_store(folder), (StoredCertificate{"CHAIN", "KEY", 1700000123}));
}

// A write that fails part of the way (here a file-size limit, in a child so the limit stays
// there) leaves the store exactly as it was, with nothing beside it.
TEST(CertificateStore, AWriteThatFailsPartWayLeavesTheOldStoreWhole) {
  test::TempDir store;
  const StoredCertificate old{std::string(300, 'c'), std::string(200, 'k'), 1600000000};
  ASSERT_TRUE(store_certificate(store.path(), old).has_value());
  // Below the new key's size, and between it and the new chain's.
  for (const rlim_t limit : {rlim_t{100}, rlim_t{250}}) {
    SCOPED_TRACE(limit);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit small{limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &small);
      const StoredCertificate fresh{std::string(600, 'C'), std::string(220, 'K'), 1700000000};
      ::_exit(store_certificate(store.path(), fresh).has_value() ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(load_certificate_store(store.path()), old);
    EXPECT_EQ(names_in(store.path()), (std::set<std::string>{"chain.pem", "issued-at", "key.pem"}));
  }
}

}  // namespace
}  // namespace vantrel::supervisor::device_ws
