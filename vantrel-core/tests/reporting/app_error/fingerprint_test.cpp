#include "core/reporting/app_error/fingerprint.hpp"

#include <gtest/gtest.h>

#include "core/sha1.hpp"

namespace vantrel::core::reporting {
namespace {

TEST(FingerprintNormalizers, MessagesFramesLocationsChunksAndUrls) {
  const std::pair<std::string_view, std::string_view> messages[] = {
      {"connection 42 refused after 3000ms", "connection # refused after #ms"},
      {"job 3f2a9c1e-77 failed", "job # failed"},
      {"abc123", "abc#"},
      {"deadbeef", "deadbeef"},
      {"user 069a79f4-44e9-4726-a5be-fca90e38aaf5 left", "user # left"},
      {"", ""},
  };
  for (const auto& [in, out] : messages) EXPECT_EQ(normalize_error_message(in), out) << in;

  const std::pair<std::string_view, std::optional<std::string>> frames[] = {
      {"    at handleClick (static/js/main.4f2a9c1e.js:1:2345)", "main.js:handleClick"},
      {"at java.lang.Thread.run(Thread.java:1012)", "Thread.java:java.lang.Thread.run"},
      {"  12: app::engine::run::h0123456789abcdef", "app::engine::run"},
      {"Error: boom", std::nullopt},
      {"   ", std::nullopt},
      {"3: 0x7fff1234 main (src/main.rs:10:5)", "main.rs:main"},
      {"at https://app.example/static/js/4f2a9c1e.js?v=2:10:20", "https://app.example/static/js/4f2a9c1e.js?v=2:10:20"},
      {"at (vendor-1a2b3c.js:3:4)", "vendor.js"},
      {"/usr/lib/libfoo.so", "/usr/lib/libfoo.so"},
      // This program's own backtraces: "N# symbol(parameters) at file:line" or "in library".
      {" 0# vantrel::game::host::start_reader(int) at /src/vantrel-game/src/host/server_workers.cpp:166",
       "server_workers.cpp:vantrel::game::host::start_reader"},
      {" 3# (anonymous namespace)::f(std::vector<int, std::allocator<int> > const&) const at a/b.cpp:7",
       "b.cpp:(anonymous namespace)::f"},
      {" 6# std::function<void (int)>::operator()(int) const at /usr/include/c++/12/bits/std_function.h:591",
       "std_function.h:std::function<void (int)>::operator()"},
      {"12# __libc_start_main in /lib/x86_64-linux-gnu/libc.so.6", "libc.so.6:__libc_start_main"},
      {" 4# 0x00007F0000001234 in /lib/x86_64-linux-gnu/libc.so.6", "libc.so.6"},
      {" 5# main", "main"},
      {" 7# 0x00007F0000001234", std::nullopt},
  };
  for (const auto& [in, out] : frames) EXPECT_EQ(normalize_stack_frame(in), out) << in;

  const std::pair<std::string_view, std::string_view> locations[] = {
      {"static/js/main.js:1:2345", "main.js"},
      {"C:\\app\\src/x\\main.js:7", "main.js"},
      {"https://a.example/app.js?v=3:10:2", "app.js"},
      {"file.js:1:2:3", "file.js:1"},
      {"file.js:", "file.js:"},
      {"file.js:12a", "file.js:12a"},
  };
  for (const auto& [in, out] : locations) EXPECT_EQ(normalize_frame_location(in), out) << in;

  const std::pair<std::string_view, std::string_view> chunks[] = {
      {"4f2a9c1e.js", "chunk.js"},        {"main-1a2b3c.js", "main.js"},          {"main.4f2a9c1e.js", "main.js"},
      {"vendor.abc.js", "vendor.abc.js"}, {"deadbeefcafe.js", "deadbeefcafe.js"}, {"Makefile", "Makefile"},
      {"-1a2b.js", "-1a2b.js"},
  };
  for (const auto& [in, out] : chunks) EXPECT_EQ(normalize_chunk_name(in), out) << in;

  const std::pair<std::string_view, std::string_view> urls[] = {
      {"https://api.example.com/api/servers/42/state/?x=1", "/api/servers/{id}/state/"},
      {"https://api.example.com", "/"},
      {"/api/devices/069a79f4-44e9-4726/logs#top", "/api/devices/{id}/logs"},
      {"/api/devices/abcdefabcdefabcd/logs", "/api/devices/abcdefabcdefabcd/logs"},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(normalize_frame_url(in), out) << in;
}

Occurrence occurrence_with_stack(std::string stack) {
  Occurrence o;
  o.kind = "TypeError";
  o.message = "x is undefined";
  o.stack = std::move(stack);
  return o;
}

TEST(ErrorFingerprint, SignatureTextFollowsTheFirstRuleThatApplies) {
  // Only framework frames: the first one stands.
  EXPECT_EQ(error_fingerprint(occurrence_with_stack("Error\n at a (node_modules/react-dom/x.js:1:1)\n"
                                                    " at b (node_modules/y.js:2:2)\n"))
                .signature,
            "x.js:a");
  // Five frames give three; a CRLF stack reads like an LF one.
  EXPECT_EQ(error_fingerprint(occurrence_with_stack("Error: x\r\n at f1 (a.js:1:1)\r\n at f2 (b.js:1:1)\r\n"
                                                    " at node (node_modules/q.js:1:1)\r\n at f3 (c.js:1:1)\r\n"
                                                    " at f4 (d.js:1:1)\r\n at f5 (e.js:1:1)"))
                .signature,
            "a.js:f1 < b.js:f2 < c.js:f3");
  // Only the innermost cause counts.
  EXPECT_EQ(error_fingerprint(occurrence_with_stack("java.io.IOException: outer\n\tat com.x.Outer.run(Outer.java:5)\n"
                                                    "Caused by: java.net.SocketException: inner\n"
                                                    "\tat com.x.Net.read(Net.java:9)\n"
                                                    "Caused by: java.lang.IllegalStateException: root\n"
                                                    "\tat com.x.Root.check(Root.java:12)\n"))
                .signature,
            "Root.java:com.x.Root.check");
  // Discarded frames are no frames at all; nothing left falls back to the message.
  Occurrence no_frames = occurrence_with_stack("Error: boom\n   at <unknown>\n");
  no_frames.location = "device-ws/tls";
  no_frames.message = "certificate 3 expired";
  EXPECT_EQ(error_fingerprint(no_frames).signature, "device-ws/tls: certificate # expired");

  Occurrence url_location;
  url_location.location = "https://app.example/static/js/main.4f2a9c1e.js:1:200";
  url_location.message = "boom 7";
  EXPECT_EQ(error_fingerprint(url_location).signature, "main.js: boom #");

  Occurrence plain;
  plain.message = "  spaced 12  ";
  EXPECT_EQ(error_fingerprint(plain).signature, "  spaced #  ");

  // An api error is keyed by its request alone; an http part of another source is not.
  Occurrence api = occurrence_with_stack("at f (a.js:1:1)");
  api.source = Source::api;
  api.http = Http{"GET", "https://api.example.com/api/server/77/state/?t=1", 503, "down"};
  EXPECT_EQ(error_fingerprint(api).signature, "GET /api/server/{id}/state/ 503");
  api.source = Source::ui;
  EXPECT_EQ(error_fingerprint(api).signature, "a.js:f");
}

TEST(ErrorFingerprint, HashesSourceKindAndTheCutSignature) {
  Occurrence a;
  a.source = Source::native;
  a.kind = "panic";
  a.message = std::string(400, 'x');
  Occurrence b = a;
  b.message.back() = 'y';

  const auto fa = error_fingerprint(a);
  EXPECT_EQ(fa.signature.size(), 300u);
  EXPECT_TRUE(fa.signature.ends_with("[truncated]"));
  EXPECT_EQ(fa.fingerprint, error_fingerprint(b).fingerprint);
  EXPECT_EQ(fa.fingerprint, digest::sha1_digest("native\x1f"
                                                "panic\x1f" +
                                                fa.signature)
                                .substr(0, 16));

  Occurrence other_kind = a;
  other_kind.kind = "panic2";
  Occurrence other_source = a;
  other_source.source = Source::host;
  EXPECT_NE(error_fingerprint(other_kind).fingerprint, fa.fingerprint);
  EXPECT_NE(error_fingerprint(other_source).fingerprint, fa.fingerprint);

  for (const auto* o : {&a, &other_kind, &other_source}) {
    const auto f = error_fingerprint(*o).fingerprint;
    ASSERT_EQ(f.size(), 16u);
    EXPECT_EQ(f.find_first_not_of("0123456789abcdef"), std::string::npos) << f;
  }
}

}  // namespace
}  // namespace vantrel::core::reporting
