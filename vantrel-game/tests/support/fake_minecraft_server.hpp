// The fake Minecraft Java server of the tests (tests/data/minecraft/FakeMinecraftServer.java),
// compiled with the real javac and packed with the real jar tool once per test process, and
// run by the real java.
#pragma once

#include <filesystem>
#include <string>

namespace vantrel::test {

// The bytes of the runnable jar.
[[nodiscard]] const std::string& fake_minecraft_server_jar();

// Writes the jar as `folder`/server.jar (the folder is made when missing).
void install_fake_minecraft_server(const std::filesystem::path& folder);

}  // namespace vantrel::test
