// A stand-in for the Minecraft client jar: FakeClient compiled with the real javac, which
// records its arguments in its working folder and then exits, dies or sleeps as its
// "fake.mode" system property says.
#pragma once

#include <string>

namespace vantrel::test {

// The jar's bytes, compiled once per test process.
[[nodiscard]] const std::string& fake_client_jar();

}  // namespace vantrel::test
