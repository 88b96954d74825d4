#include "supervisor/fetcher/fetch_pipeline.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "supervisor/fetcher/digest.hpp"
#include "supervisor/fetcher/install_records.hpp"
#include "support/child_lines.hpp"
#include "support/file_mode.hpp"
#include "support/http_fixture.hpp"
#include "support/zip_writer.hpp"

namespace vantrel::supervisor {
namespace {

namespace fs = std::filesystem;
using core::descriptor::ExtractKind;
using core::descriptor::GameDescriptor;
using core::descriptor::Runtime;
using core::descriptor::RuntimeSource;
using core::engine::DownloadPlan;
using test::FixtureBody;
using test::FixtureRequest;
using test::ZipEntry;

std::string sha256_of(const fs::path& path) {
  auto digest = file_sha256_hex(path);
  EXPECT_TRUE(digest.has_value());
  return digest.value_or("");
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Every report of a fetch, in order.
struct Reports {
  std::mutex lock;  // guards all
  std::vector<FetchProgress> all;

  void add(const FetchProgress& p) {
    std::lock_guard guard(lock);
    all.push_back(p);
  }
  std::vector<std::pair<std::string, std::string>> statuses() {
    std::lock_guard guard(lock);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : all) {
      if (auto* s = std::get_if<fetch_progress::Status>(&p)) out.emplace_back(std::string(s->phase), s->message);
    }
    return out;
  }
  template <class T>
  std::size_t count() {
    std::lock_guard guard(lock);
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const auto& p) { return std::holds_alternative<T>(p); }));
  }
  void clear() {
    std::lock_guard guard(lock);
    all.clear();
  }
};

class FetchPipeline : public ::testing::Test {
 protected:
  test::TestNetworkScope network;
  test::TempDir dir;
  test::HttpFixture files{test::shared_test_ca().server};
  fs::path base = dir / "runtime";
  fs::path root = base / "games";
  fs::path folder = root / "alpine";
  Reports reports;
  FetchRequest request;
  std::string label = "files.example.test:" + std::to_string(files.port());

  FetchPipeline() {
    request.base_folder = base;
    request.progress = [this](const FetchProgress& p) { reports.add(p); };
    request.stop_check = [] { return false; };
  }

  std::string url(std::string_view path) { return files.url(path, "files.example.test"); }
  void serve_file(std::string path, const fs::path& file) {
    FixtureBody body = FixtureBody::text(test::read_file(file));
    files.route(std::move(path), [body](const FixtureRequest& r) { return test::ranged_reply(body, r); });
  }

  static GameDescriptor game(Runtime runtime) {
    GameDescriptor d;
    d.id = "alpine";
    d.name = "Alpine Quest";
    d.platforms["linux-x64"].runtime = std::move(runtime);
    return d;
  }

  // What the runner does: plan from the marker in the runtime folder, then fetch.
  FetchOutcome fetch(const GameDescriptor& d, std::optional<std::string> version = std::nullopt) {
    auto runtime_dir = core::engine::runtime_directory(d, "linux-x64", root.string(), version);
    EXPECT_TRUE(runtime_dir.has_value());
    auto installed = read_build_marker(*runtime_dir);
    auto plan = core::engine::plan_download(d, "linux-x64", root.string(), version, installed);
    EXPECT_TRUE(plan.has_value()) << plan.error().message;
    return fetch_game(*plan, request);
  }

  // A server archive with one top folder, as vendors publish them.
  fs::path make_server_zip(std::string_view name, std::string_view flavour) {
    const fs::path zip = dir / name;
    test::write_zip(zip, std::vector{ZipEntry::folder("alpine-server/"),
                                     ZipEntry::file("alpine-server/bin/server", "#!/bin/sh\necho up\n", 0100755),
                                     ZipEntry::file("alpine-server/flavour.txt", std::string(flavour), 0100644)});
    return zip;
  }
};

Runtime direct(std::string url, std::string sha256) {
  Runtime r;
  r.url = std::move(url);
  r.sha256 = std::move(sha256);
  r.extract = ExtractKind::zip;
  r.strip_components = 1;
  return r;
}

TEST_F(FetchPipeline, DirectDownloadIsVerifiedUnpackedMarkedAndThenLeftAlone) {
  const fs::path zip = make_server_zip("server.zip", "first");
  const std::string sha = sha256_of(zip);
  serve_file("/alpine/server.zip", zip);
  const GameDescriptor d = game(direct(url("/alpine/server.zip"), sha));

  auto first = fetch(d);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->runtime_dir, folder.string());
  EXPECT_EQ(first->build_id, sha.substr(0, 12));
  EXPECT_EQ(test::read_file(folder / "flavour.txt"), "first");
  EXPECT_EQ(test::mode_of(folder / "bin/server") & 0100, 0100u);
  EXPECT_EQ(read_build_marker(folder), sha.substr(0, 12));
  EXPECT_FALSE(fs::exists(folder / ".download.part"));
  const std::vector<std::pair<std::string, std::string>> steps = {{"verify", "checking the download"},
                                                                  {"extract", "unpacking"}};
  EXPECT_EQ(reports.statuses(), steps);
  EXPECT_GE(reports.count<fetch_progress::Bytes>(), 1u);
  ASSERT_EQ(files.requests().size(), 1u);

  // Current already: one marker read, no network.
  reports.clear();
  auto second = fetch(d);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->build_id, sha.substr(0, 12));
  EXPECT_EQ(files.requests().size(), 1u);
  EXPECT_TRUE(reports.all.empty());
}

TEST_F(FetchPipeline, AWrongDigestLeavesNothingInstalled) {
  const fs::path zip = make_server_zip("server.zip", "first");
  serve_file("/alpine/server.zip", zip);
  auto failed = fetch(game(direct(url("/alpine/server.zip"), std::string(64, '0'))));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "the download did not arrive intact, so Vantrel has not used it. Trying again usually fixes this.");
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_EQ(read_build_marker(folder), std::nullopt);
}

TEST_F(FetchPipeline, ACompletePartFileIsNotDownloadedAgain) {
  const fs::path zip = make_server_zip("server.zip", "from the part file");
  const std::string sha = sha256_of(zip);
  serve_file("/alpine/server.zip", zip);
  Runtime runtime = direct(url("/alpine/server.zip"), upper(sha));
  runtime.size = fs::file_size(zip);

  // A first attempt stopped once the download was complete, before it was unpacked.
  auto checked = std::make_shared<std::atomic<bool>>(false);
  request.progress = [this, checked](const FetchProgress& p) {
    reports.add(p);
    if (std::holds_alternative<fetch_progress::Status>(p)) checked->store(true);
  };
  request.stop_check = [checked] { return checked->load(); };
  auto stopped = fetch(game(runtime));
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "the download was stopped.");
  ASSERT_EQ(fs::file_size(folder / ".download.part"), fs::file_size(zip));
  EXPECT_EQ(files.requests().size(), 1u);

  request.stop_check = [] { return false; };
  auto done = fetch(game(runtime));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(files.requests().size(), 1u) << "the complete part file was used as it was";
  EXPECT_EQ(test::read_file(folder / "flavour.txt"), "from the part file");
  // The build id keeps the descriptor's spelling; the check ignores case.
  EXPECT_EQ(done->build_id, upper(sha).substr(0, 12));
  EXPECT_EQ(read_build_marker(folder), upper(sha).substr(0, 12));
}

TEST_F(FetchPipeline, ADownloadThatIsNotUnpackedIsPlacedUnderItsName) {
  test::write_file(dir / "server.bin", "#!/bin/sh\n");
  ::chmod((dir / "server.bin").c_str(), 0644);
  const std::string sha = sha256_of(dir / "server.bin");
  serve_file("/dl/server.bin", dir / "server.bin");
  serve_file("/dl/server.bin/", dir / "server.bin");
  struct Case {
    std::string address;
    std::string placed;
  };
  const Case cases[] = {{url("/dl/server.bin"), "server.bin"},
                        {url("/dl/server.bin?token=1"), "server"},
                        {url("/dl/server.bin/"), "server"}};
  for (const auto& c : cases) {
    fs::remove_all(folder);
    auto done = fetch_artifact(folder.string(), c.address, sha, std::nullopt, false, 0, request);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(test::read_file(folder / c.placed), "#!/bin/sh\n") << c.address;
    EXPECT_EQ(test::mode_of(folder / c.placed), 0755u) << c.address;
    EXPECT_FALSE(fs::exists(folder / ".download.part"));
    EXPECT_EQ(read_build_marker(folder), sha.substr(0, 12));
  }
}

// The download faults a hostile or broken server, or an interrupted update, could cause.
TEST_F(FetchPipeline, TheDeclaredSizeIsTheMostAServerMaySend) {
  // Far more than declared, and without end as far as the client can tell.
  files.route("/alpine/server.zip", [](const FixtureRequest&) {
    test::FixtureReply reply;
    reply.body = FixtureBody::pattern(std::uint64_t{1} << 30);
    reply.framing = test::FixtureReply::Framing::until_close;
    return reply;
  });
  Runtime runtime = direct(url("/alpine/server.zip"), std::string(64, 'a'));
  runtime.size = 1000;
  auto refused = fetch(game(runtime));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            label + " sent more than the file Vantrel asked for, so Vantrel has stopped the download.");
  EXPECT_FALSE(fs::exists(folder / ".download.part"));
  EXPECT_EQ(read_build_marker(folder), std::nullopt);
}

TEST_F(FetchPipeline, AnUpdateThatFailsHalfWayLeavesTheFolderUninstalled) {
  const fs::path v1 = make_server_zip("v1.zip", "v1");
  serve_file("/alpine/v1.zip", v1);
  ASSERT_TRUE(fetch(game(direct(url("/alpine/v1.zip"), sha256_of(v1)))).has_value());
  ASSERT_EQ(read_build_marker(folder), sha256_of(v1).substr(0, 12));

  // Version 2 is delivered as published, but one of its entries is damaged.
  const std::string damaged_data = "the flavour of version 2, stored as it is";
  ZipEntry flavour = ZipEntry::file("alpine-server/flavour.txt", damaged_data);
  flavour.stored = true;
  const fs::path v2 = dir / "v2.zip";
  test::write_zip(v2,
                  std::vector{ZipEntry::folder("alpine-server/"),
                              ZipEntry::file("alpine-server/bin/server", "#!/bin/sh\necho v2\n", 0100755), flavour});
  test::corrupt_stored_data(v2, damaged_data);
  serve_file("/alpine/v2.zip", v2);
  auto failed = fetch(game(direct(url("/alpine/v2.zip"), sha256_of(v2))));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(test::read_file(folder / "bin/server"), "#!/bin/sh\necho v2\n") << "the unpack did begin";
  EXPECT_EQ(read_build_marker(folder), std::nullopt) << "a mix of two builds is not installed";
}

// A stop that comes as the file reaches its place: the fetch is stopped and its folder
// is not marked, although the file itself is complete.
TEST_F(FetchPipeline, AStoppedFetchWritesNoMarker) {
  test::write_file(dir / "server.bin", "#!/bin/sh\n");
  serve_file("/dl/server.bin", dir / "server.bin");
  request.stop_check = [this] { return fs::exists(folder / "server.bin"); };
  auto stopped = fetch_artifact(folder.string(), url("/dl/server.bin"), sha256_of(dir / "server.bin"), std::nullopt,
                                false, 0, request);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "the download was stopped.");
  EXPECT_EQ(read_build_marker(folder), std::nullopt);
}

// A part file resumes only the download it was begun for: one left by another address
// or digest is thrown away, however well its size would fit.
TEST_F(FetchPipeline, APartFileOfAnotherDownloadIsNotResumed) {
  const fs::path v1 = make_server_zip("v1.zip", std::string(300000, '1'));
  const fs::path v2 = make_server_zip("v2.zip", std::string(300000, '2'));
  const FixtureBody v1_body = FixtureBody::text(test::read_file(v1));
  const std::uint64_t half = v1_body.size / 2;
  std::atomic<bool> cut{true};
  files.route("/alpine/v1.zip", [&cut, v1_body, half](const FixtureRequest& r) {
    test::FixtureReply reply = test::ranged_reply(v1_body, r);
    if (cut) reply.cut_after = half;
    return reply;
  });
  serve_file("/alpine/v2.zip", v2);
  Runtime runtime_v2 = direct(url("/alpine/v2.zip"), sha256_of(v2));
  runtime_v2.size = fs::file_size(v2);

  struct Case {
    const char* name;
    std::function<void()> leave_part_file;  // as an interrupted download of version 1 leaves it
  };
  const Case cases[] = {
      {"cut off half-way",
       [&] { EXPECT_FALSE(fetch(game(direct(url("/alpine/v1.zip"), sha256_of(v1)))).has_value()); }},
      // A part file without a record of what it belongs to is of unknown origin.
      {"unknown origin",
       [&] {
         fs::create_directories(folder);
         test::write_file(folder / ".download.part", v1_body.bytes(0, half));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    c.leave_part_file();
    ASSERT_EQ(fs::file_size(folder / ".download.part"), half);

    const std::size_t before = files.requests_to("/alpine/v2.zip").size();
    auto done = fetch(game(runtime_v2));
    ASSERT_TRUE(done.has_value()) << done.error();
    const auto v2_requests = files.requests_to("/alpine/v2.zip");
    ASSERT_EQ(v2_requests.size(), before + 1);
    EXPECT_EQ(v2_requests.back().header("range"), std::nullopt) << "started from nothing";
    EXPECT_EQ(test::read_file(folder / "flavour.txt"), std::string(300000, '2'));
    EXPECT_FALSE(fs::exists(folder / ".download.part"));
    EXPECT_FALSE(fs::exists(folder / ".download.source"));
  }

  // The part file of the same download does resume.
  fs::remove_all(folder);
  ASSERT_FALSE(fetch(game(direct(url("/alpine/v1.zip"), sha256_of(v1)))).has_value());
  cut = false;
  auto resumed = fetch(game(direct(url("/alpine/v1.zip"), sha256_of(v1))));
  ASSERT_TRUE(resumed.has_value()) << resumed.error();
  EXPECT_EQ(files.requests_to("/alpine/v1.zip").back().header("range"), "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(test::read_file(folder / "flavour.txt"), std::string(300000, '1'));
}

// A download is hashed as it arrives, but what an earlier attempt left is hashed from the
// part file itself: bytes damaged on disk between the attempts are caught.
TEST_F(FetchPipeline, AResumedDownloadIsCheckedOverEveryByteOfItsPartFile) {
  const fs::path zip = make_server_zip("server.zip", std::string(300000, 'r'));
  const FixtureBody body = FixtureBody::text(test::read_file(zip));
  const std::uint64_t half = body.size / 2;
  std::atomic<bool> cut{true};
  files.route("/alpine/server.zip", [&cut, body, half](const FixtureRequest& r) {
    test::FixtureReply reply = test::ranged_reply(body, r);
    if (cut) reply.cut_after = half;
    return reply;
  });
  const GameDescriptor d = game(direct(url("/alpine/server.zip"), sha256_of(zip)));
  ASSERT_FALSE(fetch(d).has_value());
  ASSERT_EQ(fs::file_size(folder / ".download.part"), half);

  std::string part = test::read_file(folder / ".download.part");
  part[half / 2] = static_cast<char>(part[half / 2] ^ 0x20);
  test::write_file(folder / ".download.part", part);
  cut = false;
  auto damaged = fetch(d);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(files.requests_to("/alpine/server.zip").back().header("range"), "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(damaged.error(),
            "the download did not arrive intact, so Vantrel has not used it. Trying again usually fixes this.");
  EXPECT_EQ(read_build_marker(folder), std::nullopt);
}

// --- vendor downloads ------------------------------------------------------------------

class VendorFetch : public FetchPipeline {
 protected:
  fs::path record = folder / ".vendor-hashes.json";

  DownloadPlan plan(std::string version, std::optional<std::uint64_t> size = std::nullopt) {
    DownloadPlan::Vendor v;
    v.folder = (folder / version).string();
    v.url = url("/" + version + "/server.zip");
    v.version = version;
    v.hashes_file = record.string();
    v.size = size;
    v.strip_components = 1;
    return DownloadPlan{v};
  }
};

TEST_F(VendorFetch, TheFirstDigestOfAVersionIsRecordedAndAChangedFileRefused) {
  const fs::path first = make_server_zip("first.zip", "first");
  const fs::path changed = make_server_zip("changed.zip", "changed by the vendor");
  serve_file("/1.2.3/server.zip", first);

  Runtime runtime;
  runtime.source = RuntimeSource::vendor;
  runtime.url = files.url("/{version}/server.zip", "files.example.test");
  runtime.strip_components = 1;
  auto done = fetch(game(runtime), "1.2.3");
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->runtime_dir, (folder / "1.2.3").string());
  EXPECT_EQ(done->build_id, "v1.2.3");
  EXPECT_EQ(test::read_file(folder / "1.2.3/flavour.txt"), "first");
  EXPECT_EQ(read_download_record(record), (DownloadRecord{{"1.2.3", sha256_of(first)}}));
  EXPECT_FALSE(fs::exists(folder / "1.2.3/.download.part"));

  // The same version again, with other bytes: refused, and the record stays as it was.
  serve_file("/1.2.3/server.zip", changed);
  const std::string record_before = test::read_file(record);
  auto refused = fetch_game(plan("1.2.3"), request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the file " + label +
                                 " serves for version 1.2.3 is not the one this computer downloaded for that version "
                                 "before. The vendor's file for that version changed, so Vantrel has not unpacked or "
                                 "run it.");
  EXPECT_EQ(test::read_file(record), record_before);
  EXPECT_FALSE(fs::exists(folder / "1.2.3/.download.part"));
  EXPECT_EQ(test::read_file(folder / "1.2.3/flavour.txt"), "first");

  // A new version adds exactly one entry.
  serve_file("/1.2.4/server.zip", changed);
  ASSERT_TRUE(fetch_game(plan("1.2.4"), request).has_value());
  EXPECT_EQ(read_download_record(record), (DownloadRecord{{"1.2.3", sha256_of(first)}, {"1.2.4", sha256_of(changed)}}));
}

TEST_F(VendorFetch, RefusesInsecureAddressesWrongSizesAndBadVersions) {
  serve_file("/2.0/server.zip", make_server_zip("server.zip", "x"));
  const std::string insecure =
      "this game's download address is not a secure (https) one, so Vantrel will not download from it.";
  for (std::string scheme : {"http", "HTTPS"}) {
    DownloadPlan p = plan("2.0");
    auto& v = std::get<DownloadPlan::Vendor>(p.value);
    v.url.replace(0, 5, scheme);
    EXPECT_EQ(fetch_game(p, request).error(), insecure) << scheme;
  }
  EXPECT_TRUE(files.requests().empty());

  auto bad_version = fetch_game(plan("2.x"), request);
  EXPECT_EQ(bad_version.error(),
            "\"2.x\" is not a version Vantrel can download: a version is numbers separated by dots, such as 1.4.5.8.");

  auto wrong_size = fetch_game(plan("2.0", 3), request);
  ASSERT_FALSE(wrong_size.has_value());
  EXPECT_EQ(wrong_size.error(), "the download from " + label +
                                    " was not the size this game's server should be, so Vantrel has not used it. "
                                    "Trying again usually fixes this.");
  EXPECT_FALSE(fs::exists(folder / "2.0/.download.part"));
  EXPECT_FALSE(fs::exists(record));
}

// What a vendor serves is unpacked, pinned and run: no redirect may take it off https.
TEST_F(VendorFetch, ARedirectToPlainHttpIsNotFollowed) {
  test::HttpFixture plain;
  const fs::path zip = make_server_zip("server.zip", "from plain http");
  FixtureBody body = FixtureBody::text(test::read_file(zip));
  plain.route("/3.0/server.zip", [body](const FixtureRequest& r) { return test::ranged_reply(body, r); });
  files.route("/3.0/server.zip", [&](const FixtureRequest&) {
    return test::FixtureReply::redirect(302, plain.url("/3.0/server.zip", "files.example.test"));
  });
  auto refused = fetch_game(plan("3.0"), request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), label +
                                 " tried to send this download to an address that is not secure (https), so "
                                 "Vantrel has not followed it.");
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_FALSE(fs::exists(folder / "3.0/flavour.txt"));
  EXPECT_EQ(read_build_marker(folder / "3.0"), std::nullopt);
  EXPECT_FALSE(fs::exists(record));

  // A redirect that stays on https, even to another host, is followed.
  files.route("/3.1/server.zip", [&](const FixtureRequest&) {
    return test::FixtureReply::redirect(302, files.url("/mirror/3.1.zip", "mirror.example.test"));
  });
  serve_file("/mirror/3.1.zip", zip);
  auto done = fetch_game(plan("3.1"), request);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(test::read_file(folder / "3.1/flavour.txt"), "from plain http");
}

// --- a game's own downloader -------------------------------------------------------------

class DownloaderFetch : public FetchPipeline {
 protected:
  fs::path program = test::test_program("fixture_downloader");
  std::string tool_sha = sha256_of(program);
  fs::path tool_dir = base / "tools" / ("alpine-" + tool_sha.substr(0, 12));
  fs::path payload = make_payload();
  fs::path credentials = base / "credentials/alpine.json";
  std::string link = "https://accounts.example.com/device?user_code=QQ77";

  DownloaderFetch() { serve_file("/tools/downloader", program); }

  // What a vendor's downloader leaves: the server's files at the top of the archive.
  fs::path make_payload() {
    const fs::path zip = dir / "payload.zip";
    test::write_zip(zip, std::vector{ZipEntry::file("bin/server", "#!/bin/sh\n", 0100755),
                                     ZipEntry::file("flavour.txt", "from the downloader")});
    return zip;
  }

  Runtime runtime(std::vector<std::string> version_args) {
    Runtime r;
    r.source = RuntimeSource::tool;
    r.tool = core::descriptor::Tool{url("/tools/downloader"), tool_sha, ExtractKind::none, "downloader"};
    r.args = {"--print",       "Visit " + link + " to sign in",
              "--print",       "Enter code: QQ77",
              "--credentials", "{credentials}",
              "--copy",        payload.string(),
              "{output}"};
    r.version_args = std::move(version_args);
    r.sign_in = core::descriptor::SignIn{"accounts.example.com/device", "code:"};
    return r;
  }
  bool ran_download() {
    for (const auto& [phase, message] : reports.statuses()) {
      if (message == "Enter code: QQ77") return true;
    }
    return false;
  }
};

TEST_F(DownloaderFetch, FetchesTheToolRunsItAndKeepsTheSignInPrivate) {
  const GameDescriptor d = game(runtime({"--print", "2.5.1", "--print", "  "}));
  auto done = fetch(d);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->runtime_dir, folder.string());
  EXPECT_EQ(done->build_id, "2.5.1");
  EXPECT_EQ(test::read_file(folder / "flavour.txt"), "from the downloader");
  EXPECT_EQ(read_build_marker(folder), "2.5.1");
  EXPECT_EQ(read_build_marker(tool_dir), tool_sha.substr(0, 12));
  EXPECT_FALSE(fs::exists(folder / ".download.zip"));
  EXPECT_EQ(files.requests().size(), 1u);
  EXPECT_EQ(reports.statuses().front(),
            (std::pair<std::string, std::string>{"download", "getting the game's downloader"}));
  {
    std::lock_guard guard(reports.lock);
    auto shown = std::find_if(reports.all.begin(), reports.all.end(), [](const FetchProgress& p) {
      return std::holds_alternative<fetch_progress::SignInShown>(p);
    });
    ASSERT_NE(shown, reports.all.end());
    EXPECT_EQ(std::get<fetch_progress::SignInShown>(*shown).url, link);
  }
  EXPECT_EQ(reports.count<fetch_progress::SignInShown>(), 2u);  // the link, then its code
  EXPECT_EQ(reports.count<fetch_progress::SignedIn>(), 1u);
  // The sign-in the downloader keeps is this user's alone, whatever mode it wrote.
  EXPECT_EQ(test::mode_of(base / "credentials"), 0700u);
  EXPECT_EQ(test::mode_of(credentials), 0600u);

  // Installed and current: the version run alone, no tool download, no download run.
  reports.clear();
  auto again = fetch(d);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->build_id, "2.5.1");
  EXPECT_EQ(files.requests().size(), 1u);
  EXPECT_FALSE(ran_download());
}

TEST_F(DownloaderFetch, WithoutAVersionTheArchiveDigestIsTheBuild) {
  fs::create_directories(base / "credentials");
  ::chmod((base / "credentials").c_str(), 0755);
  auto done = fetch(game(runtime({})));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->build_id, sha256_of(payload).substr(0, 12));
  EXPECT_TRUE(ran_download());
  EXPECT_EQ(test::mode_of(base / "credentials"), 0700u);
}

TEST_F(DownloaderFetch, AFailedVersionCheckKeepsTheInstalledBuild) {
  fs::create_directories(folder);
  ASSERT_TRUE(write_build_marker(folder, "2.5.0").has_value());
  auto done = fetch(game(runtime({"--print", "vendor unreachable", "--exit", "7"})));
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->build_id, "2.5.0");
  EXPECT_FALSE(ran_download());
  auto statuses = reports.statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(),
            (std::pair<std::string, std::string>{"download",
                                                 "could not check for a newer version (the game's downloader stopped "
                                                 "with an error: vendor unreachable); using the one installed"}));
}

TEST_F(DownloaderFetch, AToolWithoutItsProgramIsRefused) {
  Runtime r = runtime({});
  r.tool->exe = "bin";
  fs::create_directories(tool_dir / "bin");
  auto refused = fetch(game(r));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the game's downloader did not contain the program it should.");
}

TEST_F(DownloaderFetch, ADownloaderThatLeavesNoArchiveFails) {
  Runtime r = runtime({});
  r.args = {"--print", "nothing to do"};
  auto failed = fetch(game(r));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(),
            "the game's downloader finished without leaving the game's files where Vantrel asked for them.");
  EXPECT_EQ(read_build_marker(folder), std::nullopt);
}

// --- a vendor's installer ------------------------------------------------------------------

DownloadPlan installer_plan(const fs::path& folder, std::string artifact_url, std::optional<std::string> version,
                            std::optional<std::string> installed, std::string metadata_url = {}) {
  DownloadPlan::Bootstrap b;
  b.folder = folder.string();
  b.hashes_file = (folder / ".bootstrap-hashes.json").string();
  b.version = std::move(version);
  b.installed = std::move(installed);
  b.installer.artifact_url = std::move(artifact_url);
  b.installer.metadata_url = std::move(metadata_url);
  return DownloadPlan{b};
}

TEST_F(FetchPipeline, InstallerChecksComeBeforeAnyDownload) {
  auto no_java = fetch_game(installer_plan(folder, url("/{version}/installer.jar"), "1.0", std::nullopt), request);
  EXPECT_EQ(no_java.error(), "this game's server installs itself on Java, and this app did not provide one.");

  request.java_path = "/usr/bin/java";
  auto digits = fetch_game(installer_plan(folder, url("/{versionDigits}/installer.jar"), "1.0", std::nullopt), request);
  EXPECT_EQ(digits.error(),
            "this game's installer address uses {versionDigits}, and an installer's address may only use {version}. "
            "The file is part of the app, so this is a bug in Vantrel rather than something you can fix.");

  auto current = fetch_game(installer_plan(folder, url("/{version}/installer.jar"), "1.0", "1.0"), request);
  ASSERT_TRUE(current.has_value()) << current.error();
  EXPECT_EQ(current->build_id, "1.0");
  EXPECT_TRUE(files.requests().empty());
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(FetchPipeline, AnUnreadableVersionListKeepsTheInstalledInstaller) {
  request.java_path = "/usr/bin/java";
  auto kept = fetch_game(
      installer_plan(folder, url("/{version}/installer.jar"), std::nullopt, "3.0", url("/maven-metadata.xml")),
      request);
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->build_id, "3.0");
  auto statuses = reports.statuses();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].second, "could not check for a newer version (" + label +
                                    " did not have the file Vantrel asked for.); using the one installed");
}

TEST(GameName, IsTheRuntimeFoldersLastComponent) {
  EXPECT_EQ(game_name_of("/srv/rt/alpine"), "alpine");
  EXPECT_EQ(game_name_of("/srv/rt/alpine/"), "alpine");
  EXPECT_EQ(game_name_of("/srv/rt/alpine/."), "alpine");
  EXPECT_EQ(game_name_of("/srv/rt/.."), "game");
  EXPECT_EQ(game_name_of("/"), "game");
  EXPECT_EQ(game_name_of(""), "game");
}

}  // namespace
}  // namespace vantrel::supervisor
