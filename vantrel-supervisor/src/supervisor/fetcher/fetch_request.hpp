// What every step of a fetch is given and how it reports: the request of one fetch, the
// progress values sent to its sink, and the outcome the runner turns into events.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantrel::supervisor {

namespace fetch_progress {

struct Status {
  std::string message;
  std::string_view phase;  // one of the fetcher's static phase names
};

struct Bytes {
  std::string_view phase;  // one of the fetcher's static phase names
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};

struct SignInShown {
  std::string url;
  std::optional<std::string> code;
  std::optional<std::uint64_t> expires;  // seconds
};

struct SignedIn {};

}  // namespace fetch_progress

using FetchProgress =
    std::variant<fetch_progress::Status, fetch_progress::Bytes, fetch_progress::SignInShown, fetch_progress::SignedIn>;

// Built by the runner for one fetch and borrowed by every step while it runs. Both
// callables may be called from any thread.
struct FetchRequest {
  // The folder above the runtime root (or the root itself when it has no parent): home of
  // the downloaders' tools and credentials and of small temporary files.
  std::filesystem::path base_folder;
  std::optional<std::filesystem::path> java_path;
  std::function<void(const FetchProgress&)> progress;
  // True once the job has been asked to stop.
  std::function<bool()> stop_check;
  // x86-64 code runs under a translation layer on this computer.
  bool under_translation = false;
};

struct FetchedRuntime {
  std::string runtime_dir;
  std::string build_id;
};

// A fetch ends with the installed runtime or one message for the user.
using FetchOutcome = std::expected<FetchedRuntime, std::string>;

}  // namespace vantrel::supervisor
