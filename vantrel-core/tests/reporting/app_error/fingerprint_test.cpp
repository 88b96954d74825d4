#include "core/reporting/app_error/fingerprint.hpp"

#include <gtest/gtest.h>

#include "core/digest/sha1.hpp"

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

// A debug and an optimised build of one release name one place alike: parameter lists
// (whatever they hold) and the compiler's clone marks go, names made of parentheses stay.
TEST(FingerprintNormalizers, NativeFramesDropParameterListsAndCloneMarks) {
  const std::pair<std::string_view, std::optional<std::string>> frames[] = {
      // The same function as a debug build and an optimised one print it.
      {" 0# (anonymous namespace)::panic_while_loading(std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> > const&) at /src/tests/programs/panic_child.cpp:16",
       "panic_child.cpp:(anonymous namespace)::panic_while_loading"},
      {" 0# (anonymous namespace)::panic_while_loading(std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> > const&) [clone .isra.0] at /src/tests/programs/panic_child.cpp:16",
       "panic_child.cpp:(anonymous namespace)::panic_while_loading"},
      {" 1# a::Reader::next(int) const [clone .constprop.0] [clone .cold] at r.cpp:9", "r.cpp:a::Reader::next"},
      {" 2# a::b(int) [clone .part.0] at b.cpp:3", "b.cpp:a::b"},
      {" 3# main [clone .cold] at m.cpp:40", "m.cpp:main"},
      // A name the tools could not demangle carries its clone as a dotted suffix.
      {" 4# write_all.part.0 in /usr/lib/libfoo.so", "libfoo.so:write_all"},
      {" 5# main.cold at m.cpp:41", "m.cpp:main"},
      {" 6# f.constprop.3.isra.0 in libx.so", "libx.so:f"},
      {" 7# f.lto_priv.0 in libx.so", "libx.so:f"},
      // Not clone marks: other dotted names and bracketed tags stay as they are.
      {" 8# version.1 in libx.so", "libx.so:version.1"},
      {" 9# std::__cxx11::to_string[abi:cxx11](int) at s.h:2", "s.h:std::__cxx11::to_string[abi:cxx11]"},
      // Templates, nested parentheses and operator names.
      {"10# std::vector<std::pair<int, int>, std::allocator<std::pair<int, int> > >::push_back(std::pair<int, "
       "int>&&) at stl_vector.h:1294",
       "stl_vector.h:std::vector<std::pair<int, int>, std::allocator<std::pair<int, int> > >::push_back"},
      {"11# run(std::function<void (int (*)(char))>, void (*)(int)) at r.cpp:1", "r.cpp:run"},
      {"12# a::Task::operator()() const at t.cpp:5", "t.cpp:a::Task::operator()"},
      {"13# a::Task::operator()(int) && [clone .isra.0] at t.cpp:6", "t.cpp:a::Task::operator()"},
      {"14# a::Task::operator() at t.cpp:7", "t.cpp:a::Task::operator()"},
      {"15# bool std::less<void>::operator()<int&, int&>(int&, int&) const at f.h:3",
       "f.h:bool std::less<void>::operator()<int&, int&>"},
      {"16# a::operator<<(std::ostream&, a::Point const&) at p.cpp:2", "p.cpp:a::operator<<"},
      {"17# a::start()::{lambda(int)#1}::operator()(int) const [clone .constprop.0] at s.cpp:8",
       "s.cpp:a::start()::{lambda(int)#1}::operator()"},
  };
  for (const auto& [in, out] : frames) EXPECT_EQ(normalize_stack_frame(in), out) << in;

  // One panic of a debug and of an optimised build: one fingerprint.
  Occurrence debug;
  debug.source = Source::native;
  debug.kind = "panic";
  debug.stack =
      " 0# (anonymous namespace)::panic_while_saving(std::string const&) at /a/panic_child.cpp:15\n"
      " 1# main at /a/panic_child.cpp:27\n";
  Occurrence optimised = debug;
  optimised.stack =
      " 0# (anonymous namespace)::panic_while_saving(std::string const&) [clone .isra.0] at /b/panic_child.cpp:15\n"
      " 1# main [clone .cold] at /b/panic_child.cpp:31\n";
  EXPECT_EQ(error_fingerprint(debug), error_fingerprint(optimised));
  EXPECT_EQ(error_fingerprint(debug).signature,
            "panic_child.cpp:(anonymous namespace)::panic_while_saving < panic_child.cpp:main");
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
