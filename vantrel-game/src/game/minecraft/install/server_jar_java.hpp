// The Java major version a Minecraft server jar needs, read from the class-file header of
// its bundler (present in the server jars of newer versions, which carry their libraries
// inside): class-file major 61 is Java 17, 65 is Java 21.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vantrel::game::minecraft_install {

// Nothing when the jar cannot be read, has no bundler class, stores it in another way than
// stored or deflated, or its header is not a class file of Java 1 or later.
[[nodiscard]] std::optional<std::uint16_t> server_jar_java_version(const std::filesystem::path& jar);

}  // namespace vantrel::game::minecraft_install
