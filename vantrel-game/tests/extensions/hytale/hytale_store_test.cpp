// Whether a Hytale sign-in is kept, and signing out, on real files and the real store lock.
#include "game/extensions/hytale/hytale_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/engine/extensions/seal_key.hpp"
#include "core/engine/extensions/sealed_record.hpp"
#include "core/json/write.hpp"
#include "game/extensions/registry.hpp"
#include "game/extensions/store/store_lock.hpp"
#include "support/child_lines.hpp"
#include "support/temp_dir.hpp"

namespace vantrel::game::extensions::hytale {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using core::json::Value;

const std::string kKey = "5f3c2a1b0e9d8c7b6a594837261504f3e2d1c0b9a8978695a4b3c2d1e0f10203";

class HytaleKeptSignIn : public ::testing::Test {
 protected:
  test::TempDir dir;
  SignInStore store{.folder = dir / "extensions/hytale", .purpose = "hytale", .spec = extension_by_name("hytale")};

  void SetUp() override { ASSERT_TRUE(core::extensions::install_seal_key_hex(kKey).has_value()); }

  void keep(const std::string& bytes) {
    fs::create_directories(store.folder);
    test::write_file(store.folder / "store.bin", bytes);
  }
  void keep_sealed(const Value& record) {
    keep(core::extensions::seal_secret(core::json::write_compact(record), "hytale").value());
  }
};

TEST_F(HytaleKeptSignIn, TheStatusSaysWhoIsSignedInAndWhetherItLapsed) {
  constexpr std::uint64_t issued = 1700000000;
  keep_sealed({{"account", "Ann"}, {"issuedAt", issued}, {"refreshToken", "r"}, {"version", 1}});
  struct Case {
    std::uint64_t now;
    bool lapsed;
  };
  for (const Case& c : {Case{issued + kSignInLapsesAfterSecs, true}, Case{issued + kSignInLapsesAfterSecs - 1, false},
                        Case{issued + 10 * kSignInLapsesAfterSecs, true}, Case{issued - 1000, false}}) {
    EXPECT_EQ(hytale_status_at(store, c.now),
              (ExtensionStatus{.signed_in = true, .account = "Ann", .lapsed = c.lapsed}))
        << c.now;
  }
  keep_sealed({{"account", ""}, {"refreshToken", "r"}, {"version", 1}});
  EXPECT_EQ(hytale_status_at(store, issued),
            (ExtensionStatus{.signed_in = true, .account = std::nullopt, .lapsed = false}));
}

TEST_F(HytaleKeptSignIn, NothingUsableKeptIsNotSignedIn) {
  const ExtensionStatus signed_out{.signed_in = false, .account = std::nullopt, .lapsed = std::nullopt};
  EXPECT_EQ(hytale_status(store), signed_out);  // nothing kept
  keep("\x02"s + std::string(40, 'x'));         // does not open
  EXPECT_EQ(hytale_status(store), signed_out);
  keep_sealed({{"account", "Ann"}, {"issuedAt", 5}, {"refreshToken", "r"}, {"version", 2}});
  EXPECT_EQ(hytale_status(store), signed_out);
}

TEST_F(HytaleKeptSignIn, ALockHeldPastItsWaitGivesNoFields) {
  keep_sealed({{"account", "Ann"}, {"issuedAt", 5}, {"refreshToken", "r"}, {"version", 1}});
  auto held = store_lock(store.folder);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(hytale_status(store), ExtensionStatus{});
}

TEST_F(HytaleKeptSignIn, ForgettingRemovesWhateverIsKept) {
  EXPECT_TRUE(hytale_forget(store).has_value()) << "nothing kept";
  for (const std::string& kept :
       {core::extensions::seal_secret(R"({"refreshToken":"r","version":1})", "hytale").value(),
        "\x02"s + std::string(40, 'x'), "\x03hytale\x00{}"s}) {
    keep(kept);
    ASSERT_TRUE(hytale_forget(store).has_value());
    EXPECT_FALSE(fs::exists(store.folder / "store.bin"));
  }
  fs::create_directories(dir / "server/.vantrel/extensions");
  test::write_file(dir / "server/.vantrel/extensions/hytale.json", R"({"profile":"u1"})");
  ASSERT_TRUE(hytale_forget(store).has_value());
  EXPECT_TRUE(fs::exists(dir / "server/.vantrel/extensions/hytale.json")) << "remembered profiles stay";
}

}  // namespace
}  // namespace vantrel::game::extensions::hytale
