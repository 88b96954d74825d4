#include "supervisor/executor/native_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/engine/java.hpp"
#include "core/unicode.hpp"
#include "supervisor/children/command.hpp"
#include "supervisor/process_engine/output_pump.hpp"
#include "supervisor/unique_fd.hpp"

namespace vantrel::supervisor {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t compare_chunk_bytes = 65536;

// Reads until `size` bytes or end of input; gives the count, or -1 on a read
// error.
ssize_t read_fully(int fd, char* into, std::size_t size) {
  std::size_t total = 0;
  while (total < size) {
    const ssize_t n = ::read(fd, into + total, size - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(total);
}

// Copies the contents and the permission bits of `from` (links followed) to
// `to`. Error: errno.
std::expected<void, int> copy_with_permissions(const fs::path& from, const fs::path& to) {
  unique_fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(errno);
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) return std::unexpected(errno);
  unique_fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(errno);
  auto buffer = std::make_unique<char[]>(compare_chunk_bytes);
  while (true) {
    const ssize_t n = ::read(in.get(), buffer.get(), compare_chunk_bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    for (ssize_t written = 0; written < n;) {
      const ssize_t w = ::write(out.get(), buffer.get() + written, static_cast<std::size_t>(n - written));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(errno);
      written += w;
    }
  }
  if (::fchmod(out.get(), status.st_mode & 07777) != 0) return std::unexpected(errno);
  if (::close(out.release()) != 0) return std::unexpected(errno);
  return {};
}

std::string install_stamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return std::to_string(ms < 0 ? 0 : ms);
}

fs::path with_suffix(const fs::path& path, std::string_view marker, const std::string& stamp) {
  fs::path result = path;
  result += std::string(marker) + stamp;
  return result;
}

// The entry's own type, without following a link. Error: errno.
std::expected<fs::file_type, int> own_type(const fs::directory_entry& entry) {
  std::error_code error;
  const auto status = entry.symlink_status(error);
  if (error) return std::unexpected(error.value());
  return status.type();
}

bool replaceable_after_setting_aside(int error) {
  return error == EACCES || error == EPERM || error == ETXTBSY || error == EBUSY;
}

}  // namespace

std::string_view runtime_tool_folder(RuntimeTool tool) {
  switch (tool) {
    case RuntimeTool::java: return "java";
    case RuntimeTool::wireproxy: return "wireproxy";
    case RuntimeTool::restic: return "restic";
  }
  return "";
}

std::string_view runtime_tool_file(RuntimeTool tool) {
  switch (tool) {
    case RuntimeTool::java: return "bin/java";
    case RuntimeTool::wireproxy: return "vantrel-desktop-server-proxy";
    case RuntimeTool::restic: return "restic";
  }
  return "";
}

std::string_view runtime_tool_label(RuntimeTool tool) {
  switch (tool) {
    case RuntimeTool::java: return "Java runtime";
    case RuntimeTool::wireproxy: return "networking component";
    case RuntimeTool::restic: return "backup tool";
  }
  return "";
}

std::string_view runtime_tool_step(RuntimeTool tool) {
  switch (tool) {
    case RuntimeTool::java: return "extractJava";
    case RuntimeTool::wireproxy: return "extractWireproxy";
    case RuntimeTool::restic: return "extractRestic";
  }
  return "";
}

fs::path runtime_tool_path(const fs::path& root, RuntimeTool tool) {
  return root / "runtime" / runtime_tool_folder(tool) / runtime_tool_file(tool);
}

bool runtime_tool_missing(const fs::path& root, RuntimeTool tool) {
  struct stat status {};
  return ::stat(runtime_tool_path(root, tool).c_str(), &status) != 0;
}

bool runtime_tool_outdated(const RuntimeLocations& locations, RuntimeTool tool) {
  if (!locations.resources) return true;
  const fs::path source = *locations.resources / runtime_tool_folder(tool);
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0) return true;
  return !trees_match(source, locations.root / "runtime" / runtime_tool_folder(tool));
}

bool files_match(const fs::path& a, const fs::path& b) {
  struct stat status_a {
  }, status_b{};
  if (::stat(a.c_str(), &status_a) != 0 || ::stat(b.c_str(), &status_b) != 0) return false;
  if (status_a.st_size != status_b.st_size) return false;
  unique_fd file_a(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  unique_fd file_b(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file_a || !file_b) return false;
  auto chunk_a = std::make_unique<char[]>(compare_chunk_bytes);
  auto chunk_b = std::make_unique<char[]>(compare_chunk_bytes);
  while (true) {
    ssize_t n = 0;
    do {
      n = ::read(file_a.get(), chunk_a.get(), compare_chunk_bytes);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (n == 0) return true;
    if (read_fully(file_b.get(), chunk_b.get(), static_cast<std::size_t>(n)) != n) return false;
    if (std::memcmp(chunk_a.get(), chunk_b.get(), static_cast<std::size_t>(n)) != 0) return false;
  }
}

bool trees_match(const fs::path& source, const fs::path& target) {
  std::error_code error;
  fs::directory_iterator entries(source, error);
  if (error) return false;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) break;  // an entry that cannot be read is passed over
    const auto& entry = *entries;
    auto type = own_type(entry);
    if (!type) return false;
    const fs::path counterpart = target / entry.path().filename();
    const bool same = *type == fs::file_type::directory ? trees_match(entry.path(), counterpart)
                                                        : files_match(entry.path(), counterpart);
    if (!same) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> missing_runtime_tools(const RuntimeLocations& locations) {
  std::vector<std::string> steps;
  bool java = false;
  for (RuntimeTool tool : runtime_tools) {
    const bool needs_work =
        locations.resources ? runtime_tool_outdated(locations, tool) : runtime_tool_missing(locations.root, tool);
    if (!needs_work) continue;
    steps.emplace_back(runtime_tool_step(tool));
    java = java || tool == RuntimeTool::java;
  }
  if (steps.empty()) return std::nullopt;
  if (java) steps.emplace_back(verify_java_step);
  return steps;
}

std::expected<void, std::string> install_runtime(const RuntimeLocations& locations,
                                                 const std::function<void(std::string_view)>& progress) {
  if (!locations.resources) return std::unexpected(std::string("No app resources to install the runtime from."));
  for (RuntimeTool tool : runtime_tools) {
    if (progress) progress(runtime_tool_step(tool));
    auto installed = install_runtime_tool(locations.root, *locations.resources, tool);
    if (!installed) return installed;
  }
  if (progress) progress(verify_java_step);
  auto verified = verify_java_runtime(locations.root);
  if (!verified) return std::unexpected(std::move(verified.error()));
  return {};
}

std::expected<void, std::string> install_runtime_tool(const fs::path& root, const fs::path& resources,
                                                      RuntimeTool tool) {
  const fs::path source = resources / runtime_tool_folder(tool);
  struct stat status {};
  if (::stat(source.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return std::unexpected(
        fmt::format("Vantrel Desktop's bundled {} is missing from the app's "
                    "resources. This usually means antivirus quarantined "
                    "it, or a previous app update was interrupted. Please "
                    "reinstall Vantrel Desktop.",
                    runtime_tool_label(tool)));
  }
  auto copied = install_tree_atomically(source, root / "runtime" / runtime_tool_folder(tool));
  if (!copied) {
    return std::unexpected(
        fmt::format("Could not copy {}: {}", runtime_tool_folder(tool), os_error_text(copied.error())));
  }
  const fs::path program = runtime_tool_path(root, tool);
  if (::stat(program.c_str(), &status) != 0) {
    return std::unexpected(fmt::format("{} not found after extraction: {}", runtime_tool_file(tool), program.string()));
  }
  (void)::chmod(program.c_str(),
                0755);  // the copy kept the resource's bits; this only helps
  return {};
}

std::expected<void, int> install_tree_atomically(const fs::path& source, const fs::path& target) {
  std::error_code error;
  fs::create_directories(target, error);
  if (error) return std::unexpected(error.value());

  // Files set aside or left half-copied by an earlier install.
  {
    std::error_code listing;
    for (fs::directory_iterator entries(target, listing); !listing && entries != fs::directory_iterator();
         entries.increment(listing)) {
      const std::string name = entries->path().filename().string();
      if (name.find(".stale-") != std::string::npos || name.find(".incoming-") != std::string::npos) {
        (void)::unlink(entries->path().c_str());
      }
    }
  }

  fs::directory_iterator entries(source, error);
  if (error) return std::unexpected(error.value());
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return std::unexpected(error.value());
    const auto& entry = *entries;
    auto type = own_type(entry);
    if (!type) return std::unexpected(type.error());
    const fs::path destination = target / entry.path().filename();
    if (*type == fs::file_type::directory) {
      auto nested = install_tree_atomically(entry.path(), destination);
      if (!nested) return nested;
      continue;
    }
    if (files_match(entry.path(), destination)) continue;

    const std::string stamp = install_stamp();
    const fs::path staging = with_suffix(destination, ".incoming-", stamp);
    if (auto copied = copy_with_permissions(entry.path(), staging); !copied) {
      (void)::unlink(staging.c_str());
      return copied;
    }
    if (::rename(staging.c_str(), destination.c_str()) == 0) continue;

    int failure = errno;
    struct stat status {};
    if (::stat(destination.c_str(), &status) == 0 && replaceable_after_setting_aside(failure)) {
      // The old file is busy (a program running from it): keep it under another
      // name for as long as it runs, and put the new one in its place.
      const fs::path stale = with_suffix(destination, ".stale-", stamp);
      if (::rename(destination.c_str(), stale.c_str()) == 0) {
        if (::rename(staging.c_str(), destination.c_str()) == 0) continue;
        failure = errno;
      }
    }
    (void)::unlink(staging.c_str());
    return std::unexpected(failure);
  }
  return {};
}

std::expected<std::string, std::string> verify_java_runtime(const fs::path& root) {
  const fs::path program = runtime_tool_path(root, RuntimeTool::java);
  struct stat status {};
  if (::stat(program.c_str(), &status) != 0) {
    return std::unexpected(
        fmt::format("{} not found at expected path: {}", runtime_tool_file(RuntimeTool::java), program.string()));
  }
  ChildCommand command;
  command.program = program.string();
  command.args = {"-version"};
  command.stdin_mode = Stdio::null;
  auto output = capture_output(std::move(command));
  if (!output)
    return std::unexpected(fmt::format("Could not run {}: {}", program.string(), os_error_text(output.error())));

  const std::string text = console_text_from_bytes(output->stdout_text) + console_text_from_bytes(output->stderr_text);
  std::string_view version_line = core::unicode::trim_white_space(text);
  version_line = version_line.substr(0, version_line.find('\n'));
  if (version_line.ends_with('\r')) version_line.remove_suffix(1);

  // The major version is read as a number: a first release prints `version
  // "25"`, with no dot after the number.
  if (core::engine::parse_java_version(text) == shipped_java_major) return std::string(version_line);
  return std::unexpected(fmt::format("Expected Java {} but got: {}", shipped_java_major, version_line));
}

}  // namespace vantrel::supervisor
