// Descriptors for validation and hosting tests: one small game that passes every rule
// without a problem or a warning, and the same game changed by a JSON merge patch, so a
// case shows only what it changes.
#pragma once

#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/descriptor/game_descriptor.hpp"
#include "core/json/parse.hpp"

namespace vantrel::core::engine::testing {

inline constexpr std::string_view kSha256 = "960e00493df97a1e03b8b94058dc1e31be452bafd2c255bdef4232e4ab4fd783";

inline constexpr std::string_view kSoundGame = R"({
  "id": "alpine",
  "name": "Alpine Quest",
  "hosts": ["linux-x64"],
  "settings": [{"key": "slots", "type": "int", "label": "Slots", "default": 8, "min": 1, "max": 64}],
  "platforms": {
    "linux-x64": {
      "runtime": {
        "source": "direct",
        "url": "https://example.com/server.zip",
        "sha256": "960e00493df97a1e03b8b94058dc1e31be452bafd2c255bdef4232e4ab4fd783",
        "extract": "zip"
      },
      "launch": {"exe": "bin/server", "args": ["--slots", "{setting:slots}", "--port", "{port:game}"]}
    }
  },
  "ready": {"marker": "Server started", "timeoutMs": 60000},
  "console": {"via": "stdin"},
  "stop": {"via": "console", "command": "stop", "graceMs": 10000},
  "ports": [{"name": "game", "proto": "udp", "port": 7777, "expose": true}],
  "saves": {"paths": ["world"]},
  "observe": {"players": "log-regex", "presence": {"join": " joined", "leave": " left"}}
})";

// The sound game with `patch` merged into it (RFC 7386: null removes a key, arrays are
// replaced whole). A patch that makes the descriptor unreadable fails the test.
inline descriptor::GameDescriptor game_with(std::string_view patch) {
  json::Value game = *json::parse_value(kSoundGame);
  auto parsed_patch = json::parse_value(patch);
  EXPECT_TRUE(parsed_patch.has_value()) << patch;
  if (parsed_patch) game.merge_patch(*parsed_patch);
  auto read = descriptor::deserialize_game_descriptor(std::move(game));
  EXPECT_TRUE(read.has_value()) << patch << ": " << (read ? "" : read.error().message);
  return read ? std::move(*read) : descriptor::GameDescriptor{};
}

}  // namespace vantrel::core::engine::testing
